// The WebView2 window needs the runtime's loader and SDK headers, which this
// build does not carry: RunWebWindow reports that no window can be made, and
// the hub opens the default browser instead (as with -web).
#include "platform/window.h"

#include <windows.h>

#include <filesystem>

#include "base/paths.h"
#include "platform/env.h"

namespace tolvane::platform {

std::string WebViewDataDir() {
  // Built from the UTF-8 bytes: a plain path conversion goes through the
  // ANSI code page and garbles a user name outside it.
  auto join = [](const std::string& dir, const char* rel) { return UTF8FromPath(PathFromUTF8(dir) / PathFromUTF8(rel)); };
  std::string local = GetEnv("LOCALAPPDATA");
  if (local.empty()) return join(TempDir(), "TolvaneHub-WebView2");
  return join(local, "TolvaneHub\\WebView2");
}

bool RunWebWindow(const WebWindowOptions&) { return false; }

void EnableDarkTitleBar(void* windowHandle) {
  if (!windowHandle) return;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring path = std::wstring(sys, n) + L"\\dwmapi.dll";
  HMODULE dwm = LoadLibraryW(path.c_str());
  if (!dwm) return;
  using SetAttr = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  auto fn = reinterpret_cast<SetAttr>(GetProcAddress(dwm, "DwmSetWindowAttribute"));
  if (fn) {
    const DWORD kUseImmersiveDarkMode = 20;
    int32_t on = 1;
    fn(static_cast<HWND>(windowHandle), kUseImmersiveDarkMode, &on, sizeof on);  // result ignored
  }
  FreeLibrary(dwm);
}

}  // namespace tolvane::platform
