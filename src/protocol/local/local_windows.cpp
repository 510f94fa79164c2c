// Local scanners on Windows: the generated scripts run in a hidden
// PowerShell whose output the hub reads.

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "protocol/drivers.h"
#include "protocol/local/local.h"

namespace tolvane::protocol {

namespace local {
namespace {

// powershell.exe as found on the search path alone: CreateProcess would
// also look in the current folder first, which may hold anything.
std::wstring findPowerShell() {
  // Called without a buffer, this returns the size with the terminating null, and 0 when PATH is
  // not set. The second call returns the length without the null, so for "C:\A" the string is made
  // 5 long and then cut to 4.
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  wchar_t buf[MAX_PATH];
  DWORD got = SearchPathW(path.c_str(), L"powershell.exe", nullptr, MAX_PATH, buf, nullptr);
  // When the buffer is too small, SearchPathW returns the size it needs and not a length, so a
  // result of MAX_PATH or more must not be used with buf.
  if (got == 0 || got >= MAX_PATH) return {};
  return std::wstring(buf, got);
}

struct psRun {
  std::string Output;
  DWORD ExitCode = 0;
  std::optional<Error> Err;  // the process could not run, failed or was stopped
};

// Runs PowerShell with the script, window hidden; standard error joins
// standard output when mergeErr is set, else it is discarded. Ending the
// context ends the process.
psRun runPowerShell(const Context& ctx, const std::string& script, bool mergeErr) {
  psRun run;
  // Output comes back as UTF-8 whatever the console's code page.
  std::string full = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n" + script;
  const std::wstring exe = findPowerShell();
  if (exe.empty()) {
    run.Err = Error("powershell не найден");
    return run;
  }
  std::vector<std::string> parts{"powershell"};
  for (auto& a : powerShellArgs(full)) parts.push_back(std::move(a));
  std::wstring cmd = platform::Widen(platform::BuildWindowsCommandLine(parts));

  // TRUE makes the pipe and NUL handles inheritable, which the child needs to use them as its
  // standard streams.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) {
    run.Err = Errorf("CreatePipe: {}", GetLastError());
    return run;
  }
  // Only the write end is meant for the child; the read end stays with this process.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul;
  si.hStdOutput = wr;
  si.hStdError = mergeErr ? wr : nul;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a mutable copy ending in a null.
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Saved at once, because the CloseHandle calls below may change the last error.
  DWORD startErr = ok ? 0 : GetLastError();
  // ReadFile sees the end of the output only when every write handle is closed. With this copy
  // left open, the reader would never finish and the join below would hang.
  CloseHandle(wr);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(rd);
    run.Err = Errorf("запуск powershell: ошибка {}", startErr);
    return run;
  }

  // The pipe is drained while the process runs: a script that fills it would block on writing and
  // never exit. Until the join, run.Output belongs to this thread.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) run.Output.append(buf, n);
  });
  bool stopped = false;
  // Waits in steps of 100 ms so that a finished context is noticed soon, even if the script prints
  // nothing.
  while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    if (ctx.Done()) {
      TerminateProcess(pi.hProcess, 1);
      stopped = true;
      // TerminateProcess only requests the end, so wait until the process is really gone.
      WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  reader.join();
  CloseHandle(rd);
  GetExitCodeProcess(pi.hProcess, &run.ExitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Tested before the exit code: a stopped process ends with code 1, given above, and would
  // otherwise look like a failed script.
  if (stopped) {
    run.Err = Error::Wrapf(ctx.Err(), "{}", ctx.Err().Text());
  } else if (run.ExitCode != 0) {
    run.Err = Errorf("exit status {}", run.ExitCode);
  }
  return run;
}

}  // namespace

}  // namespace local

std::vector<model::ScannerInfo> DiscoverLocalWIAScanners(const Context& ctx, activity::Logger* log) {
  Context limited = ctx.WithTimeout(std::chrono::seconds(5));
  // Standard error is dropped here so that it cannot mix with the lines to be parsed. A failed
  // run, or one stopped after 5 seconds, gives an empty list.
  local::psRun run = local::runPowerShell(limited, local::buildWIADiscoveryScript(), false);
  if (run.Err) return {};
  return local::localScannerRecords(local::parseWIADiscoveryOutput(run.Output),
                                    static_cast<int64_t>(std::time(nullptr)), log);
}

model::ScanOutcome ScanWIA(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log) {
  model::ScanSettings s = settings;
  s.Normalize();
  if (scanner.WIADeviceID.empty()) return {0, Error("не указан WIADeviceID")};
  cb.Status(s.Source == "platen" ? "Сканирование с планшета (Windows WIA)..." : "Сканирование из АПД (Windows WIA)...");

  auto dir = local::makeWIATempDir();
  if (!dir) return {0, dir.error()};
  // Removes the page folder on every return below. The result of collectWIAPages is built before
  // this destructor runs, so the files are still there while it reads them. The error_code form
  // keeps a failed delete from throwing.
  struct removeDir {
    std::filesystem::path p;
    ~removeDir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{*dir};

  local::wiaScanParams params = local::wiaParamsFor(scanner, s, UTF8FromPath(*dir));
  local::psRun run = local::runPowerShell(ctx, local::buildWIAScanScript(params), true);
  // The output includes standard error here, so the script's own message ends up in the error
  // text. Pages are handed to cb only after a clean exit, so a failed run has delivered none.
  if (run.Err) {
    Error e = Error::Wrapf(*run.Err, "ошибка Windows WIA: {} ({})", TrimSpace(run.Output), run.Err->Text());
    return {0, e};
  }
  return local::collectWIAPages(*dir, s, cb);
}

}  // namespace tolvane::protocol

#endif
