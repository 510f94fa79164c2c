/*
 * Appends JSON text for documents and their pages to the end of a caller's string, so the caller
 * can build a larger object around it. The document writer calls the page writer for its pages;
 * both pass text values through the string escaper and numbers through the integer helper. Key
 * names are literal text that skips the escaper, so a new key must not need escaping itself.
 */
#include "server/snapshot.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "storage/store.h"

namespace tolvane::server {

namespace {

void appendInt(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain characters in one step.
    size_t j = i;
    while (j < s.size()) {
      // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and count
      // as a control character.
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SequenceLength(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Skipping a single byte lets decoding resume at the next one, so valid text after a bad
        // byte survives.
        ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Testing n == 3 first keeps i + 1 and i + 2 in
      // range.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  out += '"';
}

void appendPageJSON(std::string& out, const storage::PageMeta& p) {
  out += "{\"id\":";
  appendJSONString(out, p.ID);
  out += ",\"origFile\":";
  appendJSONString(out, p.OrigFile);
  out += ",\"editFile\":";
  appendJSONString(out, p.EditFile);
  out += ",\"thumbFile\":";
  appendJSONString(out, p.ThumbFile);
  out += ",\"width\":";
  appendInt(out, p.Width);
  out += ",\"height\":";
  appendInt(out, p.Height);
  out += ",\"dpi\":";
  appendInt(out, p.DPI);
  out += ",\"protocol\":";
  appendJSONString(out, p.Protocol);
  out += ",\"rotationDeg\":";
  appendInt(out, p.RotationDeg);
  out += ",\"filter\":";
  appendJSONString(out, p.Filter);
  out += ",\"version\":";
  appendInt(out, p.Version);
  out += ",\"createdAt\":";
  appendInt(out, p.CreatedAt);
  out += '}';
}

void appendDocumentJSON(std::string& out, const storage::Document& d) {
  out += "{\"id\":";
  appendJSONString(out, d.ID);
  out += ",\"title\":";
  appendJSONString(out, d.Title);
  out += ",\"author\":";
  appendJSONString(out, d.Author);
  out += ",\"scannerId\":";
  appendJSONString(out, d.ScannerID);
  out += ",\"scannerName\":";
  appendJSONString(out, d.ScannerName);
  out += ",\"createdAt\":";
  appendInt(out, d.CreatedAt);
  out += ",\"updatedAt\":";
  appendInt(out, d.UpdatedAt);
  out += ",\"pages\":[";
  for (size_t i = 0; i < d.Pages.size(); ++i) {
    if (i) out += ',';
    appendPageJSON(out, d.Pages[i]);
  }
  out += "]}";
}

}  // namespace tolvane::server
