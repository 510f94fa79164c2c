// Test helper for the Windows build: drives the service control manager the
// way the installer and the operating system do.
//   service_control install <name> <program> <args...>
//   service_control start|stop|delete <name>
//   service_control wait <name> running|stopped <seconds>   (prints "<state> <exit code>")
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

int fail(const char* what) {
  std::printf("%s failed: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  std::wstring name = widen(argv[2]);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return fail("OpenSCManager");

  if (cmd == "install") {
    std::wstring line = L"\"" + widen(argv[3]) + L"\"";
    for (int i = 4; i < argc; ++i) line += L" \"" + widen(argv[i]) + L"\"";
    SC_HANDLE s = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (!s) return fail("CreateService");
    CloseServiceHandle(s);
    return 0;
  }
  SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (!s) return fail("OpenService");
  if (cmd == "start") return StartServiceW(s, 0, nullptr) ? 0 : fail("StartService");
  if (cmd == "stop") {
    SERVICE_STATUS st;
    return ControlService(s, SERVICE_CONTROL_STOP, &st) ? 0 : fail("ControlService");
  }
  if (cmd == "delete") return DeleteService(s) ? 0 : fail("DeleteService");
  if (cmd == "wait" && argc >= 5) {
    DWORD want = std::strcmp(argv[3], "running") == 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
    DWORD until = GetTickCount() + static_cast<DWORD>(std::atoi(argv[4])) * 1000;
    SERVICE_STATUS st{};
    do {
      if (!QueryServiceStatus(s, &st)) return fail("QueryServiceStatus");
      if (st.dwCurrentState == want) break;
      Sleep(100);
    } while (GetTickCount() < until);
    std::printf("%lu %lu\n", st.dwCurrentState, st.dwWin32ExitCode);
    return st.dwCurrentState == want ? 0 : 1;
  }
  return 2;
}
