/*
 * Reads, writes and removes files and directories named by UTF-8 paths, and checks file names. A
 * write goes to a temporary file beside its target, is flushed to disk and then renamed over the
 * target, so a reader finds either the old content or the new. The two halves can also be called
 * separately, with the temporary name passed from one to the other. Reads and writes report
 * failures as results, while the removal helpers ignore them.
 */
#include "base/paths.h"
#include "storage/files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/windows/wide.h"
#else
#include <unistd.h>
#endif

#include "base/strings.h"
#include "model/ids.h"

namespace tolvane::storage::files {
namespace fs = std::filesystem;

namespace {

// WriteTemp() puts this mark into its names and IsTempName() looks for it, so both must use the
// same text.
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

#ifdef _WIN32
// Paths are UTF-8; the narrow C calls would read them in the ANSI code page.
// Readers share the file for deletion so that a page edit can replace a
// file while a download still reads the old one.
std::FILE* openRead(const std::string& path) {
  HANDLE h = CreateFileW(platform::Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // ReadFile() reports errno, which CreateFileW does not set. Failures other than a missing file
    // or path become EACCES.
    errno = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return nullptr;
  }
  // Once this succeeds the descriptor owns the handle, so the later failure path closes the
  // descriptor alone.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) _close(fd);
  return f;
}
#else
std::FILE* openRead(const std::string& path) { return std::fopen(path.c_str(), "rb"); }
#endif

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) {
  std::FILE* f = openRead(path);
  if (!f) return Fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      // Checked before appending, so the result never exceeds maxBytes; a file of exactly that
      // size is accepted. With a limit of 100000, a first read of 65536 passes and a second of
      // 40000 fails.
      if (out.size() + n > maxBytes) {
        std::fclose(f);
        return Failf("read {}: file too large", path);
      }
      out.append(buf, n);
    }
    // A short read means end of file or an error, and ferror() tells which. errno is saved first
    // because fclose() may change it.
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
  // Staying in the target's directory keeps the later rename on one file system. For config.json
  // the name is config.json.tmp- plus eight characters of a new UUID.
  std::string tmp = path + std::string(kTempMarker) + model::NewUUID().substr(0, 8);
#ifdef _WIN32
  std::FILE* f = _wfopen(platform::Widen(tmp).c_str(), L"wb");
#else
  // "x": never follow or reuse a file that is already there.
  std::FILE* f = std::fopen(tmp.c_str(), "wbx");
#endif
  if (!f) return Fail(osError("open", tmp, errno));
  // From here the first failing step keeps its errno and later steps are skipped, except fclose(),
  // which must run in any case.
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  int err = ok ? 0 : errno;
  if (ok && std::fflush(f) != 0) ok = false, err = errno;
#ifdef _WIN32
  if (ok && _commit(_fileno(f)) != 0) ok = false, err = errno;
#else
  // fflush() only hands the data to the system; this forces it to disk. Without it a crash soon
  // after the rename could leave the new name with missing content.
  if (ok && fsync(fileno(f)) != 0) ok = false, err = errno;
#endif
  if (std::fclose(f) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    RemoveFile(tmp);
    return Fail(osError("write", path, err));
  }
  std::error_code ec;
  fs::permissions(PathFromUTF8(tmp), kFilePerms, fs::perm_options::replace, ec);
  return tmp;
}

Result<void> CommitTemp(const std::string& tmp, const std::string& path) {
  std::error_code ec;
#ifdef _WIN32
  // Windows refuses to replace a file that another program (or a reader
  // that did not share it for deletion) holds open; such readers are short.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(platform::Widen(tmp).c_str(), platform::Widen(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    DWORD e = GetLastError();
    // Only access and sharing errors are retried. Attempts 0 to 80 make 81 tries with 80 pauses of
    // 25 ms, about two seconds before giving up.
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 80) {
      ec = std::error_code(static_cast<int>(e), std::system_category());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
#else
  fs::rename(PathFromUTF8(tmp), PathFromUTF8(path), ec);
#endif
  if (ec) {
    // The temporary file is gone after either outcome: renamed on success, removed here on
    // failure.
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
  fs::path p = PathFromUTF8(path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return Ok();
  // Create each missing level ourselves so that every new folder gets the
  // same permissions.
  fs::path parent = p.parent_path();
  // A root is its own parent and a bare relative name has none, so these tests end the recursion.
  // For /a/b/c with only /a present, b is made before c.
  if (!parent.empty() && parent != p) {
    if (auto r = EnsureDir(UTF8FromPath(parent)); !r) return r;
  }
  if (fs::create_directory(p, ec)) {
    fs::permissions(p, kDirPerms, fs::perm_options::replace, ec);
    return Ok();
  }
  // create_directory() returns false without an error if the directory appeared since the first
  // check, and that counts as success.
  if (ec) return Fail(osError("mkdir", path, ec));
  if (!fs::is_directory(p, ec)) return Fail(osError("mkdir", path, ENOTDIR));
  return Ok();
}

Result<void> CheckWritable(const std::string& dir) {
  // Creates a real file, so the answer covers whatever could block a write, not just permission
  // bits.
  auto tmp = WriteTemp(Join(dir, ".write-check"), "");
  if (!tmp) return Fail(tmp.error());
  RemoveFile(*tmp);
  return Ok();
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(PathFromUTF8(path), ec);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(PathFromUTF8(path), ec);
}

void RemoveDirIfEmpty(const std::string& path) {
  std::error_code ec;
  fs::path p = PathFromUTF8(path);
  // remove() also refuses a directory that is not empty, so a file added after the check is not
  // lost.
  if (fs::is_directory(p, ec) && fs::is_empty(p, ec)) fs::remove(p, ec);
}

bool IsTempName(std::string_view name) { return name.find(kTempMarker) != std::string_view::npos; }

std::string Join(const std::string& dir, std::string_view name) {
  // Normalising is done on the text alone, without the disk: a/b with ../c gives a/c. An absolute
  // name replaces dir.
  return UTF8FromPath((PathFromUTF8(dir) / PathFromUTF8(name)).lexically_normal());
}

bool IsSafeName(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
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
  // The stem ends at the first dot, so com1.tar.gz is refused, while com10 has five characters and
  // passes.
  if (stem.size() == 4 && (HasPrefix(stem, "com") || HasPrefix(stem, "lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

}  // namespace tolvane::storage::files
