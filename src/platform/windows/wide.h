/*
 * Converts by calling the API twice, first to size the result and then to fill it.
 */
#pragma once
// UTF-8 <-> UTF-16 for the wide Win32 calls.

#include <windows.h>

#include <string>
#include <string_view>

namespace tolvane::platform {

inline std::wstring Widen(std::string_view s) {
  // The API treats a zero length as an error, so empty input returns early.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // With an explicit input length, n counts no terminator.
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace tolvane::platform
