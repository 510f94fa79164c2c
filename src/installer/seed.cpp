/*
 * Rebuilds config.json from what can still be read of the old one plus the port and PINs given by
 * the caller. The old text is parsed once, then seven members go one at a time through the store's
 * decoder into a new Config; the caller's values are laid over them and the result replaces the
 * file by a rename. A failure before the rename leaves the old file in place. A member without its
 * own decodeMember call is not carried over.
 */
#include "base/paths.h"
#include "installer/seed.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "base/strings.h"
#include "installer/paths.h"
#include "storage/pin.h"
#include "storage/store.h"

namespace fs = std::filesystem;

namespace tolvane::installer {

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(PathFromUTF8(path), std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// One member decoded by the store's own strict reader, alone, so that a
// bad member costs only itself.
bool decodeMember(const json& file, const char* key, storage::Config& one) {
  auto it = file.find(key);
  if (it == file.end()) return false;
  json single = json::object();
  single[key] = *it;
  auto c = storage::DecodeConfig(single.dump());
  if (!c) return false;
  // The target is replaced whole, and only on success, so a caller may reuse it but should read
  // just the member it asked for.
  one = std::move(*c);
  return true;
}

// Through a fresh temporary file that is never one already there nor a
// link (on Linux the folder belongs to the service's own user), then
// renamed over config.json.
void writeConfig(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  // O_EXCL fails on an existing name, so a leftover from an interrupted run has to go first. If it
  // cannot be removed, the open below fails and nothing is written.
  fs::remove(PathFromUTF8(tmp), ec);
#ifdef _WIN32
  int fd = ::_wopen(PathFromUTF8(tmp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
  if (fd < 0) return;
  size_t off = 0;
  bool ok = true;
  // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next pass starts at
  // offset 4096 with 5904 left. Zero counts as a failure, so the loop cannot spin.
  while (off < text.size()) {
    auto w = ::write(fd, text.data() + off, static_cast<unsigned>(text.size() - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
#ifndef _WIN32
  // The umask cuts the mode given to open (0077 would turn 0644 into 0600), so it is set again on
  // the descriptor.
  if (ok && ::fchmod(fd, 0644) != 0) ok = false;
#endif
  // Closing can report a late write error, so it is checked before the rename.
  if (::close(fd) != 0) ok = false;
  if (ok) fs::rename(PathFromUTF8(tmp), PathFromUTF8(path), ec);
  if (!ok || ec) fs::remove(PathFromUTF8(tmp), ec);
}

}  // namespace

void SeedHubConfig(const std::string& dataDir, int port, const std::string& accessPIN, const std::string& adminPIN) {
  const std::string path = JoinPath(dataDir, "config.json");
  storage::Config cfg;
  cfg.HubName.clear();
  cfg.ListenAddr.clear();
  cfg.DefaultSettings = model::ScanSettings{};
  bool scannersKnown = false;

  std::string text;
  json file;
  if (readFile(path, text) && ParseJSON(text, file) && file.is_object()) {
    storage::Config one;
    if (decodeMember(file, "hubName", one)) cfg.HubName = one.HubName;
    if (decodeMember(file, "listenAddr", one)) cfg.ListenAddr = one.ListenAddr;
    if (decodeMember(file, "accessPin", one)) cfg.AccessPIN = one.AccessPIN;
    if (decodeMember(file, "adminPin", one)) cfg.AdminPIN = one.AdminPIN;
    if (decodeMember(file, "retentionHours", one)) cfg.RetentionHours = one.RetentionHours;
    if (decodeMember(file, "defaultSettings", one)) cfg.DefaultSettings = one.DefaultSettings;
    // An explicit null counts as unknown, like a missing or undecodable member, and is written
    // back as null; an empty list that decodes stays a known, empty list.
    if (decodeMember(file, "scanners", one) && !file["scanners"].is_null()) {
      cfg.Scanners = one.Scanners;
      scannersKnown = true;
    }
  }

  if (TrimSpace(cfg.HubName).empty()) cfg.HubName = storage::kDefaultHubName;
  cfg.ListenAddr = fmt::format("0.0.0.0:{}", port);
  // The PINs are stored only as verifiers; a PIN is never written in clear.
  if (std::string pin = TrimSpace(accessPIN); !pin.empty()) {
    auto v = storage::HashPIN(pin);
    // Without a verifier the whole update is dropped. A blank PIN never gets here and keeps the
    // verifier read from the old file.
    if (!v) return;
    cfg.AccessPIN = *v;
  }
  if (std::string pin = TrimSpace(adminPIN); !pin.empty()) {
    auto v = storage::HashPIN(pin);
    if (!v) return;
    cfg.AdminPIN = *v;
  }
  cfg.DefaultSettings.Normalize();

  std::string out;
  try {
    ojson j = storage::ToJSON(cfg);
    if (!scannersKnown) j["scanners"] = nullptr;
    out = DumpIndented(j);
  } catch (const std::exception&) {
    return;
  }
  writeConfig(path, out);
}

}  // namespace tolvane::installer
