#include "protocol/patterns.h"

#include <re2/re2.h>

namespace tolvane::protocol {
namespace {
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // any byte is one character
  o.set_log_errors(false);
  return o;
}
}  // namespace

const RE2& pageTitlePattern() {
  static const RE2* re = new RE2("(?is)<title[^>]*>(.*?)</title>", latin1());
  return *re;
}

const RE2& boundaryPattern() {
  static const RE2* re = new RE2(R"re((?i)boundary\s*=\s*"?([^;"\s]+)"?)re", latin1());
  return *re;
}

// Build both when the program starts, so the first lookup pays nothing.
[[maybe_unused]] static const bool kPatternsReady = (pageTitlePattern(), boundaryPattern(), true);

}  // namespace tolvane::protocol
