// A small program for the process runner tests, the same on every system:
//   args A B ...     prints each argument as the system split them, "[A]"
//   both OUT ERR N   OUT to standard output, ERR to standard error, exit N
//   sleep MS         sleeps
//   spam N           writes N bytes of 'x'
//   touch PATH       creates the file
//   orphan MS        starts "sleep MS" of itself sharing the output, exits
//   later-touch MS PATH   sleeps, then creates the file
//   hang-after MS PATH    starts "later-touch MS PATH" of itself, then hangs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::wstring wideOf(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

// The arguments as the operating system hands them over; on Windows the
// command line split the way CommandLineToArgvW does it.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  auto args = arguments(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
    return 0;
  }
  if (mode == "both" && args.size() == 5) {
    std::fputs(args[2].c_str(), stdout);
    std::fflush(stdout);
    std::fputs(args[3].c_str(), stderr);
    std::fflush(stderr);
    return std::atoi(args[4].c_str());
  }
  if (mode == "sleep" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "spam" && args.size() == 3) {
    std::string chunk(4096, 'x');
    long left = std::atol(args[2].c_str());
    while (left > 0) {
      size_t n = left < 4096 ? static_cast<size_t>(left) : chunk.size();
      std::fwrite(chunk.data(), 1, n, stdout);
      left -= static_cast<long>(n);
    }
    return 0;
  }
  if (mode == "touch" && args.size() == 3) {
    std::ofstream(args[2]) << "started\n";
    return 0;
  }
  if (mode == "later-touch" && args.size() == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    std::ofstream(args[3]) << "started\n";
    return 0;
  }
  if (mode == "hang-after" && args.size() == 4) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" later-touch " +
                       std::wstring(args[2].begin(), args[2].end()) + L" \"" + wideOf(args[3]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 3;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
      std::ofstream(args[3]) << "started\n";
      _exit(0);
    }
#endif
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  if (mode == "orphan" && args.size() == 3) {
#ifdef _WIN32
    std::wstring line = GetCommandLineW();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep " + std::wstring(args[2].begin(), args[2].end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 3;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
      _exit(0);
    }
#endif
    std::printf("parent done\n");
    return 0;
  }
  return 2;
}
