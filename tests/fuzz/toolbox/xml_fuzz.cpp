// XMLFirst and XMLAll on arbitrary documents and element names: never crash,
// and the first match of XMLAll is what XMLFirst finds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/xml.h"

namespace {
// Names the drivers look up, plus one taken from the input.
const char* kNames[] = {"MakeAndModel", "Platen", "Adf", "XResolution", "MaxWidth", "Width", "ADF", "Name",
                        "Body",         "Envelope", "JobId", "ScannerState", "Hosted", "Address", "XAddrs"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string name;
  if (data[0] < 200) {
    name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  } else {
    // A short name from the front of the input.
    size_t n = std::min<size_t>(data[0] - 200, in.size());
    name.assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  std::string first = tolvane::protocol::XMLFirst(in, name);
  auto all = tolvane::protocol::XMLAll(in, name);
  if (!all.empty() && all.front() != first) std::abort();
  if (all.empty() && !first.empty()) std::abort();
  (void)tolvane::protocol::DecodeHTMLEntities(in);
  (void)tolvane::protocol::FindPageTitle(in);
  std::string esc = tolvane::protocol::EscapeXML(in);
  if (esc.find_first_of("<>\"") != std::string::npos) std::abort();
  return 0;
}
