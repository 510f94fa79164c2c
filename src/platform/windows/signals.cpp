/*
 * Turns console control events into a blocking wait: the control handler sets a flag and then an
 * event, and the waiter uses the flag to tell a stop request from a plain wake.
 */
#include "platform/signals.h"

#include <windows.h>

namespace tolvane::platform {

namespace {
// Auto-reset: each request or wake ends one wait.
HANDLE stopEvent() {
  static HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return ev;
}
LONG g_requested = 0;
BOOL WINAPI onConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&g_requested, 1);
      SetEvent(stopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void PrepareSignals() {
  // Creates the event before the handler, which runs on a thread of its own, can need it.
  stopEvent();
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

bool WaitForStopSignal() {
  WaitForSingleObject(stopEvent(), INFINITE);
  return InterlockedExchange(&g_requested, 0) != 0;
}

void WakeStopSignalWaiter() { SetEvent(stopEvent()); }

}  // namespace tolvane::platform
