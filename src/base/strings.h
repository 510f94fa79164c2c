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

}  // namespace tolvane
