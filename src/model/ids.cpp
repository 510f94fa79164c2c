/*
 * Makes random ids and reduces arbitrary text to ASCII letters, digits and underscores.
 */
#include "model/ids.h"

#include <cstdint>
#include <cstdio>

#include <sodium.h>

#include "base/strings.h"

namespace tolvane::model {

std::string NewUUID() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Version 4 goes in the high nibble here, the variant in the top two bits of b[8]: 0xAB becomes
  // 0x4B, 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}


std::string sanitizeID(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < 36;) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s, i);
    out += '_';
    // A whole sequence gives one "_", so a two-byte letter counts once. Length 0 still advances by
    // a byte, so the loop ends.
    i += n ? n : 1;
  }
  return out;
}

}  // namespace tolvane::model
