#include "platform/env.h"

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace tolvane::platform {

std::string GetEnv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::vector<wchar_t> buf(n);
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return Narrow(std::wstring(buf.data(), n));
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return Narrow(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string HomeDir() {
  auto p = GetEnv("USERPROFILE");
  if (!p.empty()) return p;
  auto d = GetEnv("HOMEDRIVE"), h = GetEnv("HOMEPATH");
  return d.empty() || h.empty() ? "" : d + h;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return Narrow(w);
}

}  // namespace tolvane::platform
