#include "platform/browser.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace tolvane::platform {

void OpenDefaultBrowser(const std::string& url) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + Widen(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace tolvane::platform
