#pragma once
// Splitting multipart answers (WSD image transfer) and cutting a JPEG image
// out of a byte stream with other data around it. Neither fails: what cannot
// be split gives an empty result.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::protocol {

struct MimePart {
  // Names lower-cased and trimmed, values trimmed; a repeated name keeps its last value.
  std::map<std::string, std::string> Headers;
  std::string Body;  // an own copy
};

// The boundary parameter of a Content-Type value, or "".
std::string MultipartBoundary(std::string_view contentType);

// The parts in message order; empty when nothing can be split.
std::vector<MimePart> ParseMultipart(std::string_view body, std::string_view contentType);

// The bytes from the first JPEG start marker through the last end marker
// after it (or to the end of the data); nothing when no start is found.
std::optional<std::string> ExtractJPEGBytes(std::string_view data);

}  // namespace tolvane::protocol
