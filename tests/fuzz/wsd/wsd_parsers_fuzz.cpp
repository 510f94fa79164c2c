// Feeds arbitrary device answers to every WSD reader. The input up to the
// first line feed is the answer's Content-Type, the rest its body, so that
// the multipart paths are reached as well as the plain ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace wsd = tolvane::protocol::wsd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view contentType = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  for (const auto& a : tolvane::protocol::ParseXAddrs(in))
    if (!tolvane::HasPrefix(a, "http://") && !tolvane::HasPrefix(a, "https://")) std::abort();

  tolvane::model::ScannerInfo rec;
  wsd::parseWSDDeviceMeta(in, rec);
  wsd::parseWSDElements(in, rec);
  for (auto dpi : rec.SupportedDPIs)
    if (dpi < 75 || dpi > 1200) std::abort();
  auto scan = wsd::extractWSDScanServiceURL(in, "192.0.2.1");
  if (!scan.empty() && !tolvane::HasPrefix(scan, "http://") && !tolvane::HasPrefix(scan, "https://")) std::abort();

  auto image = wsd::extractWSDImage(contentType, body);
  if (image.Data.empty() != image.MimeType.empty() && !tolvane::HasPrefix(tolvane::ToLowerASCII(contentType), "image/"))
    std::abort();
  if (image.Data.size() > body.size()) std::abort();

  (void)wsd::extractSoapFault(in, 500);
  (void)wsd::isNoMoreImagesFault(in);
  (void)wsd::isFatalWSDDeviceFault(in);
  (void)wsd::quoteText(in);
  if (wsd::pageLimit(false, contentType, 0) < 1) std::abort();
  return 0;
}
