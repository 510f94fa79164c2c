#pragma once
// Paths are UTF-8 strings throughout the hub. These two are the only ways
// between such a string and a filesystem path: a plain conversion goes
// through the ANSI code page on Windows and garbles any name outside it.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

inline std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string UTF8FromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace tolvane
