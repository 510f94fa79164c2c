#include "protocol/multipart.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "protocol/patterns.h"

namespace tolvane::protocol {

std::string MultipartBoundary(std::string_view contentType) {
  re2::StringPiece cap;
  if (!RE2::PartialMatch(re2::StringPiece(contentType.data(), contentType.size()), boundaryPattern(), &cap))
    return {};
  return std::string(cap.data(), cap.size());
}

std::vector<MimePart> ParseMultipart(std::string_view body, std::string_view contentType) {
  std::vector<MimePart> parts;
  if (body.empty()) return parts;

  std::string boundary = MultipartBoundary(contentType);
  if (boundary.empty()) {
    // Some devices send no usable Content-Type; the first line names the boundary.
    size_t lf = body.find('\n');
    if (lf != std::string_view::npos && lf > 2 && HasPrefix(body, "--")) boundary = TrimSpace(body.substr(2, lf - 2));
  }
  if (boundary.empty()) return parts;

  const std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    size_t pos = at + delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (body.substr(pos, 1) == "\n")
      pos += 1;

    size_t next = body.find(delim, pos);
    size_t end = next == std::string_view::npos ? body.size() : next;
    std::string_view part = body.substr(pos, end - pos);
    if (HasSuffix(part, "\r\n"))
      part.remove_suffix(2);
    else if (HasSuffix(part, "\n"))
      part.remove_suffix(1);

    if (!part.empty()) {
      size_t sep = part.find("\r\n\r\n");
      size_t sepLen = 4;
      if (sep == std::string_view::npos) {
        sep = part.find("\n\n");
        sepLen = 2;
      }
      if (sep != std::string_view::npos) {
        MimePart mp;
        for (const std::string& raw : Split(part.substr(0, sep), '\n')) {
          std::string line = TrimSpace(raw);
          size_t colon = line.find(':');
          if (colon == std::string::npos || colon == 0) continue;
          mp.Headers[ToLowerASCII(TrimSpace(std::string_view(line).substr(0, colon)))] =
              TrimSpace(std::string_view(line).substr(colon + 1));
        }
        mp.Body.assign(part.substr(sep + sepLen));
        parts.push_back(std::move(mp));
      }
    }
    if (next == std::string_view::npos) break;
    at = next;
  }
  return parts;
}

std::optional<std::string> ExtractJPEGBytes(std::string_view data) {
  size_t start = data.find("\xFF\xD8\xFF");
  if (start == std::string_view::npos) start = data.find("\xFF\xD8");
  if (start == std::string_view::npos) return std::nullopt;

  size_t end = data.size();
  // The last end marker after the image's start ends it; trailing MIME text is cut off.
  if (data.size() >= start + 4) {
    for (size_t i = data.size() - 2;; --i) {
      if (static_cast<unsigned char>(data[i]) == 0xFF && static_cast<unsigned char>(data[i + 1]) == 0xD9) {
        end = i + 2;
        break;
      }
      if (i == start + 2) break;
    }
  }
  return std::string(data.substr(start, end - start));
}

}  // namespace tolvane::protocol
