// The Windows layer: service control manager, the uninstall entry in
// HKEY_LOCAL_MACHINE, netsh, icacls, taskkill, PowerShell shortcuts and the
// cmd.exe self-cleanup, every program started with its window hidden.

#include <windows.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "installer/paths.h"
#include "installer/system.h"
#include "installer/texts.h"
#include "model/version.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace fs = std::filesystem;
using tolvane::platform::Narrow;
using tolvane::platform::Widen;

namespace tolvane::installer {

namespace {

// With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the cast
// of &buf and the LocalFree. IGNORE_INSERTS is needed because no arguments are supplied for
// placeholders such as %1. Trimming removes the line break that system messages end with; a code
// without a text is reported by number.
std::string win32Error(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n && buf ? TrimSpace(Narrow(std::wstring_view(buf, n))) : "";
  if (buf) LocalFree(buf);
  if (text.empty()) text = fmt::format("Win32 error {}", code);
  return text;
}

// Must be called straight after the failing call, since another API call in between may overwrite
// the thread's error code.
Error lastError(const char* what) { return Errorf("{}: {}", what, win32Error(GetLastError())); }

// Owns a service manager or service handle and closes it at the end of the scope; copying one
// would close the handle twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// Owns an open registry key in the same way. The open and create calls fill h through its address,
// and it stays null when they fail.
struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
};

// Runs a system tool hidden and waits; the result only matters to callers
// that look at it.
Result<platform::ProcessResult> runHidden(const std::string& prog, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  platform::RunOptions o;
  o.Timeout = timeout;
  return platform::RunHidden(prog, args, o);
}

// A variable that is set but empty also gives the fallback, so no path is built on an empty root.
std::string envOr(const char* name, const char* fallback) {
  std::string v = platform::GetEnv(name);
  return v.empty() ? fallback : v;
}

// Asks for the size first, then for the data. A missing value, another type or a failed read all
// give an empty string, and REG_EXPAND_SZ text is returned with its variables unexpanded.
std::string readRegText(HKEY k, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  // Sizes are in bytes and may include the terminator: "1.3.4" stored with it takes 12 bytes, so 6
  // characters remain here and the loop below cuts them to 5.
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return Narrow(buf);
}

// Prefers the full path under SystemRoot, so the usual program search comes into play only when
// that file is not found.
std::string powershellExePath() {
  std::string root = platform::GetEnv("SystemRoot");
  if (!root.empty()) {
    std::string p = JoinPath(JoinPath(JoinPath(JoinPath(root, "System32"), "WindowsPowerShell"), "v1.0"),
                             "powershell.exe");
    std::error_code ec;
    if (fs::exists(PathFromUTF8(p), ec)) return p;
  }
  return "powershell.exe";
}

// Fails both when PowerShell cannot be run and when it exits with a non-zero code; in the second
// case the script's own output becomes part of the error text.
Result<std::string> runPowerShell(const std::string& script) {
  auto r = runHidden(powershellExePath(), PowerShellArgs(EncodePowerShellUTF16LE(script)));
  if (!r) return Fail(r.error());
  if (r->ExitCode != 0) return Failf("exit status {} ({})", r->ExitCode, TrimSpace(r->Output));
  return r->Output;
}

class WindowsSystem final : public InstallSystem {
 public:
  std::string HubFileName() const override { return "tolvane-hub.exe"; }
  std::string UninstallerFileName() const override { return "tolvane-hub-uninstall.exe"; }
  std::string DefaultInstallDir() const override {
    return JoinPath(envOr("ProgramFiles", "C:\\Program Files"), "Tolvane Hub");
  }
  std::string DefaultDataDir() const override { return JoinPath(envOr("ProgramData", "C:\\ProgramData"), "TolvaneHub"); }

  // The presence of the key alone means installed; each text may still be empty, so callers must
  // check before using one as a path.
  InstalledInfo DetectInstalled() const override {
    InstalledInfo info;
    RegKey k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kUninstallKey).c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) {
      return info;
    }
    info.Installed = true;
    info.InstallDir = readRegText(k.h, L"InstallLocation");
    info.Version = readRegText(k.h, L"DisplayVersion");
    info.DataDir = readRegText(k.h, L"TolvaneDataDir");
    return info;
  }

  std::string SelfPath() const override { return platform::ExecutablePath(); }

  void StopAndDeleteServiceIfExists(const Progress& progress) override {
    ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!scm.h) return;
    ScHandle svc{OpenServiceW(scm.h, Widen(kServiceName).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (!svc.h) return;
    // The service's process, so that its program file is free once it
    // has ended, not only once the service reports stopped.
    DWORD pid = 0;
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    // The process id has to be read while the service still runs; for a stopped service it is 0
    // and there is no process to wait for.
    if (QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp), &needed)) {
      pid = sp.dwProcessId;
    }
    // Opened before the stop request, because the handle stays valid after the process ends, while
    // a bare id could by then belong to another process.
    HANDLE proc = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
    SERVICE_STATUS st{};
    // The request fails when the service is not running, and the polling is skipped. Otherwise the
    // state is checked every 250 ms for at most 8 seconds; the process wait after it adds up to 5
    // more.
    if (ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      while (std::chrono::steady_clock::now() < deadline) {
        if (!QueryServiceStatus(svc.h, &st)) break;
        if (st.dwCurrentState == SERVICE_STOPPED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    if (proc) {
      (void)WaitForSingleObject(proc, 5000);
      CloseHandle(proc);
    }
    // This marks the service for deletion; Windows removes it once it has stopped and the last
    // handle is closed, ours being closed when the method returns.
    if (DeleteService(svc.h)) progress("    Предыдущая служба TolvaneHub остановлена и удалена.");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // taskkill matches by image name, so hubs started from other folders end too; installDir serves
  // only the wait for the program file. The name in the command must match HubFileName().
  void EndRunningHubs(const std::string& installDir) override {
    (void)runHidden("taskkill", {"/F", "/IM", "tolvane-hub.exe"}, std::chrono::seconds(30));
    // An ended process may keep its program file mapped a moment longer;
    // the file is free once it opens without sharing.
    const std::wstring hub = Widen(JoinPath(installDir, HubFileName()));
    // Up to 40 tries 250 ms apart, about 10 seconds, after which the method returns even if the
    // file is still in use.
    for (int i = 0; i < 40; i++) {
      HANDLE h = CreateFileW(hub.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return;
      }
      // Any other error, such as a file that does not exist, will not be cured by waiting. The
      // code must be read before another API call can change it.
      if (GetLastError() != ERROR_SHARING_VIOLATION) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  void GrantDataDirRights(const std::string& dataDir, const Progress&) override {
    (void)runHidden("icacls", IcaclsArgs(dataDir));
  }

  // Expects that no service of this name exists, since CreateServiceW fails on a duplicate;
  // StopAndDeleteServiceIfExists clears the way. With no account given, the service runs as
  // LocalSystem, one of the two accounts IcaclsArgs grants rights to.
  Result<void> InstallAndStartService(const std::string& hubPath, const std::string& dataDir, int port,
                                      const Progress& progress) override {
    ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (!scm.h) return Fail(lastError("connect to the service control manager"));
    const std::wstring cmd = Widen(ServiceCommandLine(hubPath, dataDir, port));
    ScHandle svc{CreateServiceW(scm.h, Widen(kServiceName).c_str(), Widen(kServiceDisplayName).c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    if (!svc.h) return Fail(lastError("create service"));
    // The structure takes a pointer to writable text, so the description needs a buffer of its own
    // that lives until the call.
    std::wstring desc = Widen(kServiceDescription);
    SERVICE_DESCRIPTIONW d{desc.data()};
    (void)ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d);
    // The delays are in milliseconds: restarts come 5, 15 and 30 seconds after the first, second
    // and third failure, and later failures repeat the last entry. dwResetPeriod is in seconds, so
    // the count starts again after a day without a failure.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    (void)ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
    // On this failure the service stays registered with automatic start, and the error text says
    // that it was created but did not start.
    if (!StartServiceW(svc.h, 0, nullptr)) {
      return Fail(Wrap("служба создана, но не запустилась", lastError("start service")));
    }
    progress(fmt::format("    Служба TolvaneHub запущена (порт {}, автозапуск при старте Windows).", port));
    return {};
  }

  void AddFirewallRules(int port, const Progress&) override {
    // netsh adds a second rule under an existing name instead of replacing it, so the old ones go
    // first; this also drops a rule for an earlier port.
    for (auto& a : FirewallDeleteArgs()) (void)runHidden("netsh", a);
    for (auto& a : FirewallAddArgs(port)) (void)runHidden("netsh", a);
  }

  void RemoveFirewallRules(const Progress&) override {
    for (auto& a : FirewallDeleteArgs()) (void)runHidden("netsh", a);
  }

  Result<void> CreateShortcuts(const std::string& installDir, const std::string& hubPath,
                               const std::string& uninstallerPath, bool desktop, const Progress& progress) override {
    auto out = runPowerShell(BuildAllUsersShortcutsPS(installDir, hubPath, uninstallerPath, desktop));
    if (!out) return Fail(out.error());
    for (auto& l : ShortcutReportLines(*out)) progress(l);
    return {};
  }

  // After the script, the same two shortcuts are removed directly from their usual folders, which
  // covers a PowerShell that did not run. Missing files are no error here.
  void RemoveShortcuts() override {
    (void)runPowerShell(BuildRemoveShortcutsPS());
    std::error_code ec;
    fs::remove_all(PathFromUTF8(JoinPath(envOr("ProgramData", "C:\\ProgramData"),
                                   "Microsoft\\Windows\\Start Menu\\Programs\\Tolvane Hub")),
                   ec);
    fs::remove(PathFromUTF8(JoinPath(envOr("PUBLIC", "C:\\Users\\Public"), "Desktop\\Tolvane Hub.lnk")), ec);
  }

  // Opens the key when it already exists, so an update overwrites the values in place. Only a
  // failure to open or create the key is returned; the results of the single writes are ignored.
  Result<void> RegisterUninstallEntry(const UninstallEntry& e) override {
    RegKey k;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(kUninstallKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k.h, nullptr);
    // Registry functions return their error code instead of setting GetLastError, so lastError
    // would report the wrong thing here.
    if (rc != ERROR_SUCCESS) return Fail(win32Error(static_cast<DWORD>(rc)));
    for (auto& v : UninstallEntryValues(e.HubPath, e.UninstallerPath, e.HubSize, e.InstallDir, e.DataDir,
                                        model::Display())) {
      std::wstring name = Widen(v.Name);
      if (auto* s = std::get_if<std::string>(&v.Value)) {
        // The size passed below counts bytes including the terminator: "1.3.4" gives (5 + 1) * 2 =
        // 12.
        std::wstring w = Widen(*s);
        (void)RegSetValueExW(k.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
      } else {
        DWORD n = std::get<uint32_t>(v.Value);
        (void)RegSetValueExW(k.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
      }
    }
    return {};
  }

  void DeleteUninstallEntry() override { (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(kUninstallKey).c_str()); }

  void ScheduleSelfCleanup(const std::string& installDir, const Progress& progress) override {
    if (installDir.empty()) return;
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms keep a failed listing from throwing. A listing that breaks off must not
    // be judged, since the names not yet read could be foreign files; the check after the loop
    // then leaves the folder alone.
    for (auto it = fs::directory_iterator(PathFromUTF8(installDir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      names.push_back(UTF8FromPath(it->path().filename()));
    }
    if (ec) return;
    // rmdir /S /Q takes everything: only a folder that holds nothing but
    // the installer's files goes, and only one whose name cmd.exe cannot
    // read differently (%VAR% would expand, a quote would end the name).
    if (!OnlyInstallerFiles(names, HubFileName(), UninstallerFileName()) ||
        installDir.find_first_of("%\"") != std::string::npos) {
      progress("    Папка установки содержит другие файлы и оставлена на месте: " + installDir);
      return;
    }
    // The command line is given as it is: cmd.exe reads it by its own
    // rules, not by those of CommandLineToArgvW.
    std::string cmdExe = JoinPath(JoinPath(envOr("SystemRoot", "C:\\Windows"), "System32"), "cmd.exe");
    // CreateProcessW may write into the command line, so it needs a modifiable string and not a
    // literal.
    std::wstring line = Widen("\"" + cmdExe + "\" /C " + SelfCleanupCommand(installDir));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    std::wstring app = Widen(cmdExe);
    // The command processor must not keep the folder busy.
    std::wstring cwd = Widen(envOr("SystemRoot", "C:\\Windows"));
    if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                       nullptr, cwd.c_str(), &si, &pi)) {
      // Closing the handles does not end the command. It is not waited for, because it has to
      // outlive this process, whose program file may lie in the folder being removed.
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }

  void LaunchInstalledApp(const std::string& installDir) override {
    (void)platform::StartDetached(JoinPath(installDir, HubFileName()), {});
  }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::unique_ptr<InstallSystem> NewNativeSystem() { return std::make_unique<WindowsSystem>(); }

}  // namespace tolvane::installer
