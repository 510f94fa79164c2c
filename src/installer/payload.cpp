/*
 * Puts program files on disk, either by inflating gzip bytes or by copying a file, and tells
 * whether two paths mean the same file. Both writers use OutFile, which reports open, write and
 * close errors and releases the descriptor on every way out. Extraction works on a temporary file
 * that takes the final name only after the whole stream has been checked, so damaged data never
 * replaces an existing program. CopyFile writes straight into its target, so a failed copy can
 * leave a partial file there.
 */
#include "base/paths.h"
#include "installer/payload.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/strings.h"
#include "installer/paths.h"

namespace fs = std::filesystem;

namespace tolvane::installer {

namespace {

#ifdef _WIN32
// Without it Windows would write each newline byte as two bytes and corrupt the program.
constexpr int kBinary = O_BINARY;
#else
constexpr int kBinary = 0;
#endif

int openFile(const std::string& path, int flags, int mode) {
#ifdef _WIN32
  return ::_wopen(PathFromUTF8(path).c_str(), flags, mode);
#else
  return ::open(path.c_str(), flags, mode);
#endif
}

// Reads errno, so it must be called before anything else can change it.
Error errnoError(const std::string& what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// A file opened for writing; closed explicitly so that the close error is
// seen, else by the destructor.
class OutFile {
 public:
  Result<void> Open(const std::string& path) {
    path_ = path;
    // The umask can take bits from 0755 when the file is new; the fchmod below sets them again.
    fd_ = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | kBinary, 0755);
    if (fd_ < 0) return Fail(errnoError("open", path));
#ifndef _WIN32
    // The mode of an existing file is kept by O_TRUNC; the program must run.
    (void)::fchmod(fd_, 0755);
#endif
    return {};
  }
  Result<void> Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      // write may take fewer bytes than asked, so the loop moves on by w. The cap of 1 MiB keeps
      // the count within unsigned.
      auto w = ::write(fd_, p, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoError("write", path_));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  Result<void> Close() {
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same descriptor again
    // even when the close fails.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(errnoError("close", path_));
    return {};
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

Result<uint64_t> ExtractGzipBytes(std::span<const uint8_t> gz, const std::string& dest) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only; the trailer's CRC-32 and length are
  // checked by zlib when the stream ends.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Failf("gzip reader: {}", zs.msg ? zs.msg : "init");
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};
  // A gzip header takes at least 10 bytes and the trailer 8, together 18. Testing this first means
  // that no folder or file is made for bad input.
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b) return Failf("gzip reader: invalid header");

  std::error_code ec;
  fs::path dpath = PathFromUTF8(dest);
  if (dpath.has_parent_path()) {
    fs::create_directories(dpath.parent_path(), ec);
    if (ec) return Failf("mkdir {}: {}", UTF8FromPath(dpath.parent_path()), ec.message());
  }
  // In the same folder as dest, so the rename stays within one file system.
  const std::string tmp = dest + ".new";
  OutFile out;
  if (auto r = out.Open(tmp); !r) return Fail(r.error());

  // The file is closed before it is removed, because Windows does not delete a file that is still
  // open this way.
  auto failTmp = [&](Error e) -> Result<uint64_t> {
    (void)out.Close();
    std::error_code ignore;
    fs::remove(PathFromUTF8(tmp), ignore);
    return Fail(std::move(e));
  };

  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::vector<uint8_t> buf(1 << 18);
  uint64_t written = 0;
  for (;;) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Output is written before rc is looked at, since the round that returns Z_STREAM_END can also
    // carry the last bytes.
    size_t got = buf.size() - zs.avail_out;
    if (got > 0) {
      if (auto w = out.Write(buf.data(), got); !w) return failTmp(w.error());
      written += got;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Each round offers a fresh output buffer, so being stuck with no input left means that the
    // data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return failTmp(Errorf("unexpected EOF"));
    return failTmp(Errorf("gzip: {}", zs.msg ? zs.msg : "invalid data"));
  }
  if (auto c = out.Close(); !c) return failTmp(c.error());

  fs::rename(PathFromUTF8(tmp), PathFromUTF8(dest), ec);
  if (ec) {
    std::error_code ignore;
    // When the rename cannot replace dest, the old file is deleted and the rename tried once more;
    // the second error is the one reported.
    fs::remove(PathFromUTF8(dest), ignore);
    ec.clear();
    fs::rename(PathFromUTF8(tmp), PathFromUTF8(dest), ec);
    if (ec) {
      fs::remove(PathFromUTF8(tmp), ignore);
      return Failf("rename {}: {}", dest, ec.message());
    }
  }
  return written;
}

Result<uint64_t> ExtractEmbeddedHubExe(std::span<const uint8_t> payload, const std::string& dest) {
  if (payload.empty()) return Failf("read embedded payload: payload/tolvane-hub.exe.gz: file does not exist");
  return ExtractGzipBytes(payload, dest);
}

// Opening dest truncates it, so the two paths must not name the same file; PerformInstall tests
// this with SamePathText.
Result<void> CopyFile(const std::string& src, const std::string& dest) {
  int in = openFile(src, O_RDONLY | kBinary, 0);
  if (in < 0) return Fail(errnoError("open", src));
  struct InGuard {
    int fd;
    ~InGuard() { ::close(fd); }
  } inGuard{in};
  OutFile out;
  if (auto r = out.Open(dest); !r) return Fail(r.error());
  std::vector<uint8_t> buf(1 << 18);
  Result<void> copyErr;
  for (;;) {
    auto n = ::read(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = Fail(errnoError("read", src));
      break;
    }
    if (n == 0) break;
    if (auto w = out.Write(buf.data(), static_cast<size_t>(n)); !w) {
      copyErr = Fail(w.error());
      break;
    }
  }
  auto closeErr = out.Close();
  // A read or write error goes before a close error, as it came first.
  if (!copyErr) return copyErr;
  return closeErr;
}

bool SamePathText(const std::string& a, const std::string& b) {
#ifdef _WIN32
  // Compares text only, so neither file has to exist: "C:/App/./x.exe" and "c:\app\X.exe" are the
  // same.
  auto norm = [](const std::string& p) { return UTF8FromPath(PathFromUTF8(p).lexically_normal().make_preferred()); };
  return EqualFold(norm(a), norm(b));
#else
  std::error_code ec;
  // True also for two names linked to one file. It fails when a file is missing, and then the
  // normalised text decides.
  if (fs::equivalent(PathFromUTF8(a), PathFromUTF8(b), ec)) return true;
  return PathFromUTF8(a).lexically_normal() == PathFromUTF8(b).lexically_normal();
#endif
}

}  // namespace tolvane::installer
