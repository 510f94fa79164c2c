// ParseMultipart on arbitrary bodies and content types: never crashes, and
// every part's body is a piece of the message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type value, the rest the body.
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  for (std::string_view ct : {type, std::string_view()}) {
    auto parts = tolvane::protocol::ParseMultipart(body, ct);
    for (const auto& p : parts) {
      if (p.Body.size() > body.size()) std::abort();
      if (!p.Body.empty() && body.find(p.Body) == std::string_view::npos) std::abort();
      for (const auto& [k, v] : p.Headers)
        if (k.empty()) std::abort();
    }
  }
  return 0;
}
