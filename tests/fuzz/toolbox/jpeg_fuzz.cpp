// ExtractJPEGBytes on arbitrary data: never crashes; a result is a piece of
// the input that starts with a JPEG start marker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = tolvane::protocol::ExtractJPEGBytes(in);
  bool hasStart = in.find("\xFF\xD8") != std::string_view::npos;
  if (got.has_value() != hasStart) std::abort();
  if (got) {
    if (got->size() < 2 || static_cast<unsigned char>((*got)[0]) != 0xFF ||
        static_cast<unsigned char>((*got)[1]) != 0xD8)
      std::abort();
    if (in.find(*got) == std::string_view::npos) std::abort();
  }
  return 0;
}
