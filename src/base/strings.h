#pragma once
// Small text helpers used across modules.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Trims ASCII and Unicode white space (as users type it) from both ends.
std::string TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool ContainsFold(std::string_view haystack, std::string_view needle);  // ASCII case-insensitive
bool EqualFold(std::string_view a, std::string_view b);                 // ASCII case-insensitive
std::vector<std::string> Split(std::string_view s, char sep);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0
// when the byte starts none (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, cut off at the end).
size_t UTF8SequenceLength(std::string_view s, size_t i);
// ASCII letters, digits and the bytes of `keep` stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view s, std::string_view keep);
// "%XX" escapes decoded (and "+" as a space when plusIsSpace). A malformed
// escape is kept as it stands and sets *ok to false.
std::string PercentDecode(std::string_view s, bool plusIsSpace, bool* ok = nullptr);

}  // namespace tolvane
