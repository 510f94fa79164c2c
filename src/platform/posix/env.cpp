#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tolvane::platform {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string HomeDir() {
  auto h = GetEnv("HOME");
  if (!h.empty()) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string TempDir() {
  auto t = GetEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace tolvane::platform
