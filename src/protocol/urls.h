#pragma once
// URL fix-ups for addresses that devices report about themselves.

#include <string>
#include <string_view>

namespace tolvane::protocol {

// `ref` resolved against `base` (RFC 3986, section 5). Absolute http(s)
// references and anything that does not parse come back unchanged.
std::string ResolveRelativeURL(std::string_view base, std::string_view ref);

// When the URL's host is empty, 0.0.0.0, localhost, 127.x or a Brother
// default host name (BRN…/BRW…), the host is replaced by `address` (the port
// stays); otherwise the URL comes back byte for byte.
std::string RewriteHostIfNeeded(std::string_view url, std::string_view address);

}  // namespace tolvane::protocol
