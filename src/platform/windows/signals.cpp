#include "platform/signals.h"

#include <windows.h>

namespace tolvane::platform {

namespace {
HANDLE stopEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}
BOOL WINAPI onConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void PrepareSignals() {
  stopEvent();
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(stopEvent(), INFINITE); }

}  // namespace tolvane::platform
