#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <memory>

#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

struct handle {
  HANDLE h = nullptr;
  handle() = default;
  explicit handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  ~handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// The program's file. A bare name is looked up on the search path only:
// CreateProcess on its own would try the current folder first, which may
// hold anything.
Result<std::wstring> resolveProgram(const std::string& program) {
  std::wstring name = Widen(program);
  if (name.empty()) return Fail(std::string("run: empty program name"));
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    DWORD attrs = GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return Failf("run {}: program not found", program);
    return name;
  }
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path;
  if (n > 0) {
    path.resize(n);
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  }
  if (!path.empty()) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD got = SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(),
                              nullptr);
      if (got == 0) break;
      if (got < buf.size()) {
        buf.resize(got);
        return buf;
      }
      buf.resize(got + 1);
    }
  }
  return Failf("run {}: program not found", program);
}

// A batch file runs through cmd.exe, which reads the command line by rules
// of its own (& | % ^ ...): quoted arguments could still become commands.
Result<void> refuseBatch(const std::string& program, const std::wstring& exe) {
  auto dot = exe.find_last_of(L'.');
  if (dot == std::wstring::npos || exe.find_first_of(L"\\/", dot) != std::wstring::npos) return Ok();
  std::wstring ext = exe.substr(dot);
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  if (ext == L".bat" || ext == L".cmd")
    return Failf("run {}: batch files are not started directly (cmd.exe would re-read their arguments)", program);
  return Ok();
}

std::vector<wchar_t> commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> parts;
  parts.reserve(args.size() + 1);
  parts.push_back(program);
  parts.insert(parts.end(), args.begin(), args.end());
  std::wstring line = Widen(BuildWindowsCommandLine(parts));
  std::vector<wchar_t> out(line.begin(), line.end());
  out.push_back(L'\0');
  return out;
}

// A job around the program, so that a timed-out program is ended together
// with what it started. Its children may still leave it on purpose.
handle makeJob() {
  handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info);
  return job;
}

}  // namespace

Result<ProcessResult> RunHidden(const std::string& program, const std::vector<std::string>& args,
                                const RunOptions& opts) {
  auto exe = resolveProgram(program);
  if (!exe) return Fail(exe.error());
  if (auto b = refuseBatch(program, *exe); !b) return Fail(b.error());
  auto line = commandLine(program, args);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rdRaw = nullptr, wrRaw = nullptr;
  if (!CreatePipe(&rdRaw, &wrRaw, &sa, 0)) return Failf("run {}: pipe: {}", program, systemMessage(GetLastError()));
  handle rd(rdRaw), wr(wrRaw);
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  // Only these handles go to the child: another run started at the same
  // time must not keep this pipe open through its child.
  HANDLE inherit[2] = {wr.h, nul.h};
  DWORD inheritCount = nul.h ? 2 : 1;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<char[]> attrBuf(new char[attrSize]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                             inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = wr.h;
  si.StartupInfo.hStdError = wr.h;
  if (haveAttrs) si.lpAttributeList = attrs;

  handle job = makeJob();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (haveAttrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD startErr = ok ? 0 : GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  wr.reset();
  nul.reset();
  if (!ok) {
    if (startErr == ERROR_FILE_NOT_FOUND || startErr == ERROR_PATH_NOT_FOUND)
      return Failf("run {}: program not found", program);
    return Failf("run {}: {}", program, systemMessage(startErr));
  }
  handle proc(pi.hProcess), thread(pi.hThread);
  // Outside a job the program still runs; a timeout then ends only it.
  if (job.h && !AssignProcessToJobObject(job.h, proc.h)) job.reset();
  ResumeThread(thread.h);

  using clock = std::chrono::steady_clock;
  const auto deadline = opts.Timeout ? clock::now() + *opts.Timeout : clock::time_point::max();
  ProcessResult res;
  char buf[8192];
  auto drain = [&]() -> bool {  // false once the pipe has no writer left
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(rd.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
      if (avail == 0) return true;
      DWORD n = 0;
      if (!ReadFile(rd.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
      size_t room = opts.MaxOutput > res.Output.size() ? opts.MaxOutput - res.Output.size() : 0;
      res.Output.append(buf, std::min<size_t>(room, n));
    }
  };
  // Polling rather than a blocking read: a program that exits while
  // something it started still holds the pipe is finished all the same.
  bool pipeOpen = true;
  for (;;) {
    if (pipeOpen) pipeOpen = drain();
    DWORD waitMs = 10;
    if (!pipeOpen) waitMs = 100;
    if (opts.Timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        if (job.h) TerminateJobObject(job.h, 1);
        TerminateProcess(proc.h, 1);
        WaitForSingleObject(proc.h, 5000);
        return Failf("run {}: timed out after {} ms", program, opts.Timeout->count());
      }
      waitMs = static_cast<DWORD>(std::min<long long>(left, waitMs));
    }
    if (WaitForSingleObject(proc.h, waitMs) == WAIT_OBJECT_0) break;
  }
  if (pipeOpen) drain();
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  res.ExitCode = static_cast<int>(code);
  return res;
}

Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  auto exe = resolveProgram(program);
  if (!exe) return Fail(exe.error());
  if (auto b = refuseBatch(program, *exe); !b) return Fail(b.error());
  auto line = commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Out of this process's job where allowed, so that ending this process
  // (or the job it runs in) does not end the program.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL ok = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                           nullptr, nullptr, &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!ok) return Failf("start {}: {}", program, systemMessage(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace tolvane::platform
