// Stands in for powershell.exe in the Windows tests (Wine has none): checks
// the fixed arguments, records the script and acts like the WIA scripts.
//   discovery script: prints FAKE_PS_DISCOVERY
//   scan script: writes FAKE_PS_PAGES page files into the script's $outDir
//   FAKE_PS_EXIT: exit status; when not 0 a message goes to standard error
//   FAKE_PS_LOG: where the script text is written (UTF-8)
//   FAKE_PS_SLEEP_MS: a pause before doing anything, as a slow scan

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of "$name = '...'" read as PowerShell reads the literal.
std::string literal(const std::string& script, const std::string& name) {
  size_t p = script.find("$" + name + " = '");
  if (p == std::string::npos) return {};
  std::string out;
  for (size_t i = p + name.size() + 5; i < script.size(); ++i) {
    if (script[i] == '\'') {
      if (i + 1 < script.size() && script[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      break;
    }
    out += script[i];
  }
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const wchar_t* fixed[] = {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command"};
  if (argc != 7) {
    std::fprintf(stderr, "fake powershell: %d arguments\n", argc);
    return 90;
  }
  for (int i = 0; i < 5; ++i)
    if (std::wstring(argv[i + 1]) != fixed[i]) return 91;
  std::string script = narrow(argv[6]);
  if (std::string log = env("FAKE_PS_LOG"); !log.empty()) std::ofstream(std::filesystem::path(widen(log)), std::ios::binary) << script;

  if (int ms = std::atoi(env("FAKE_PS_SLEEP_MS").c_str()); ms > 0) Sleep(static_cast<DWORD>(ms));
  int status = std::atoi(env("FAKE_PS_EXIT").c_str());
  if (status != 0) {
    std::fprintf(stderr, "WIA scanner not found\n");
    return status;
  }
  if (script.find("ConvertTo-Json") != std::string::npos) {
    std::printf("%s\n", env("FAKE_PS_DISCOVERY").c_str());
    return 0;
  }
  std::string outDir = literal(script, "outDir");
  int pages = std::atoi(env("FAKE_PS_PAGES").c_str());
  for (int i = 1; i <= pages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\page_%03d.jpg", i);
    std::ofstream(std::filesystem::path(widen(outDir + name)), std::ios::binary) << std::string(200, static_cast<char>('a' + i));
  }
  std::printf("%d\n", pages);
  return 0;
}
