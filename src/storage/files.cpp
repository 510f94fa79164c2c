#include "storage/files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/strings.h"
#include "model/ids.h"

namespace tolvane::storage::files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMarker = ".tmp-";

Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message());
}

Error osError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Errorf("{} {}: {}", op, path, ec.message());
}

constexpr fs::perms kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kDirPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      if (out.size() + n > maxBytes) {
        std::fclose(f);
        return Failf("read {}: file too large", path);
      }
      out.append(buf, n);
    }
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        int e = errno;
        std::fclose(f);
        return Fail(osError("read", path, e));
      }
      break;
    }
  }
  std::fclose(f);
  return out;
}

Result<std::string> WriteTemp(const std::string& path, std::string_view data) {
  std::string tmp = path + std::string(kTempMarker) + model::NewUUID().substr(0, 8);
#ifdef _WIN32
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
#else
  // "x": never follow or reuse a file that is already there.
  std::FILE* f = std::fopen(tmp.c_str(), "wbx");
#endif
  if (!f) return Fail(osError("open", tmp, errno));
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  int err = ok ? 0 : errno;
  if (ok && std::fflush(f) != 0) ok = false, err = errno;
#ifdef _WIN32
  if (ok && _commit(_fileno(f)) != 0) ok = false, err = errno;
#else
  if (ok && fsync(fileno(f)) != 0) ok = false, err = errno;
#endif
  if (std::fclose(f) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    RemoveFile(tmp);
    return Fail(osError("write", path, err));
  }
  std::error_code ec;
  fs::permissions(tmp, kFilePerms, fs::perm_options::replace, ec);
  return tmp;
}

Result<void> CommitTemp(const std::string& tmp, const std::string& path) {
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    RemoveFile(tmp);
    return Fail(osError("rename", path, ec));
  }
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  auto tmp = WriteTemp(path, data);
  if (!tmp) return Fail(tmp.error());
  return CommitTemp(*tmp, path);
}

Result<void> EnsureDir(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return Ok();
  // Create each missing level ourselves so that every new folder gets the
  // same permissions.
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = EnsureDir(parent.string()); !r) return r;
  }
  if (fs::create_directory(p, ec)) {
    fs::permissions(p, kDirPerms, fs::perm_options::replace, ec);
    return Ok();
  }
  if (ec) return Fail(osError("mkdir", path, ec));
  if (!fs::is_directory(p, ec)) return Fail(osError("mkdir", path, ENOTDIR));
  return Ok();
}

Result<void> CheckWritable(const std::string& dir) {
  auto tmp = WriteTemp(Join(dir, ".write-check"), "");
  if (!tmp) return Fail(tmp.error());
  RemoveFile(*tmp);
  return Ok();
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void RemoveDirIfEmpty(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec) && fs::is_empty(path, ec)) fs::remove(path, ec);
}

bool IsTempName(std::string_view name) { return name.find(kTempMarker) != std::string_view::npos; }

std::string Join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(std::string(name))).lexically_normal().string();
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  // Windows opens these as devices whatever the extension.
  std::string stem = ToLowerASCII(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (auto d : kDevices)
    if (stem == d) return false;
  if (stem.size() == 4 && (HasPrefix(stem, "com") || HasPrefix(stem, "lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

}  // namespace tolvane::storage::files
