#pragma once
// Paths are UTF-8 text throughout the installer; these turn them into file
// system paths (wide on Windows) and back.

#include <filesystem>
#include <string>

namespace tolvane::installer {

inline std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string PathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}
// Joins with the system's separator.
inline std::string JoinPath(const std::string& a, const std::string& b) { return PathText(U8Path(a) / U8Path(b)); }

}  // namespace tolvane::installer
