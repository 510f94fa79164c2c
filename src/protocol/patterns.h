#pragma once
// The two patterns compiled once for the whole process (internal to the protocol module).

namespace re2 {
class RE2;
}

namespace tolvane::protocol {

// "(?is)<title[^>]*>(.*?)</title>": first capture = the HTML page title.
const re2::RE2& pageTitlePattern();
// (?i)boundary\s*=\s*"?([^;"\s]+)"?: first capture = a multipart boundary.
const re2::RE2& boundaryPattern();

}  // namespace tolvane::protocol
