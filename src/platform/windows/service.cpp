// The Windows service control manager: the dispatcher calls ServiceMain on
// a thread of its own, the handler turns control codes into change
// requests, and every status report goes to SetServiceStatus.
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "platform/service.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

struct Running {
  std::wstring name;
  ServiceExecute exec;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ControlChannel requests;
  std::mutex mu;
  ServiceStatus last;
};
Running* g_running = nullptr;

SERVICE_STATUS toWin(const ServiceStatus& s) {
  SERVICE_STATUS w{};
  w.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  w.dwCurrentState = static_cast<DWORD>(s.State);
  w.dwControlsAccepted = s.Accepts;
  w.dwWin32ExitCode = s.Win32ExitCode;
  w.dwCheckPoint = s.CheckPoint;
  w.dwWaitHint = s.WaitHint;
  return w;
}

DWORD WINAPI handler(DWORD ctrl, DWORD, LPVOID, LPVOID) {
  Running* r = g_running;
  ServiceStatus cur;
  {
    std::lock_guard lk(r->mu);
    cur = r->last;
  }
  r->requests.Push({static_cast<uint32_t>(ctrl), cur});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running* r = g_running;
  r->handle = RegisterServiceCtrlHandlerExW(r->name.c_str(), handler, nullptr);
  if (!r->handle) return;
  StatusSink sink = [r](const ServiceStatus& st) {
    {
      std::lock_guard lk(r->mu);
      r->last = st;
    }
    SERVICE_STATUS w = toWin(st);
    SetServiceStatus(r->handle, &w);
  };
  // The exit code travels with the exec's own stopped report.
  r->exec(r->requests, sink);
}

// The system's own text for an error code, like "The service process could
// not connect to the service controller."
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  if (w.empty()) return "error " + std::to_string(code);
  return Narrow(w);
}

}  // namespace

bool StartedByServiceManager() {
  // The manager starts service processes itself: the parent is services.exe
  // in session 0. Any failure of the test counts as not a service.
  DWORD session = 1;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  DWORD self = GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  bool isManager = false;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok && parent; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) isManager = _wcsicmp(e.szExeFile, L"services.exe") == 0;
  CloseHandle(snap);
  return isManager;
}

void NotifyServiceReady() {}

Result<int> RunServiceDispatcher(const std::string& name, ServiceExecute exec) {
  Running r;
  r.name = Widen(name);
  r.exec = std::move(exec);
  g_running = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    g_running = nullptr;
    return Fail(Error(systemMessage(e)));
  }
  g_running = nullptr;
  return 0;
}

}  // namespace tolvane::platform
