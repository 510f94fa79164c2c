// Store: opening the data directory, the hub settings and the scanner
// profiles.

#include "storage/store.h"

#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "storage/files.h"
#include "storage/pin.h"

namespace tolvane::storage {

namespace {
// config.json holds settings and profiles; anything bigger is not ours.
constexpr uint64_t kMaxConfigBytes = 16u << 20;
}  // namespace

// Folders come first, then the write check, then loading, because loadConfig may already rewrite
// config.json. Only folder problems make opening fail; unreadable settings or documents do not.
Result<std::shared_ptr<Store>> NewStore(const std::string& dir) {
  std::string base = dir.empty() ? DefaultDataDir() : dir;
  std::shared_ptr<Store> s(new Store());
  s->baseDir_ = base;
  s->docsDir_ = files::Join(base, "docs");
  s->cfgPath_ = files::Join(base, "config.json");
  if (auto r = files::EnsureDir(base); !r) return Fail(r.error());
  if (auto r = files::EnsureDir(s->docsDir_); !r) return Fail(r.error());
  // Every change is written through at once; a directory that takes no
  // files would lose them all silently.
  if (auto r = files::CheckWritable(base); !r) return Fail(r.error());
  s->ops_ = PageImageOps::Default();
  s->loadConfig();
  s->loadDocs();
  return s;
}

// Seconds since the Unix epoch. It takes no lock, so callers hold mu_ while clock_ is read.
int64_t Store::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Store::SetClockForTesting(std::function<int64_t()> nowUnix) {
  std::unique_lock lk(mu_);
  clock_ = std::move(nowUnix);
}

void Store::SetImageOpsForTesting(PageImageOps ops) {
  std::unique_lock lk(mu_);
  ops_ = std::move(ops);
}

// A missing, oversized or undecodable file leaves cfg_ as it was constructed and is not
// overwritten here.
void Store::loadConfig() {
  auto text = files::ReadFile(cfgPath_, kMaxConfigBytes);
  if (!text) return;
  bool plain = false;
  auto c = DecodeConfig(*text, &plain);
  if (!c) return;
  if (plain) {
    // Plain PINs (older hub, typed in by hand) are replaced by verifiers and
    // the file rewritten, so the PIN is kept in clear no longer than needed.
    for (std::string* pin : {&c->AccessPIN, &c->AdminPIN}) {
      // A verifier must not be hashed again, or the PIN it was made from would stop matching.
      if (pin->empty() || IsPINVerifier(*pin)) continue;
      // If hashing fails, the plain PIN stays and VerifyPIN still accepts it by direct comparison.
      if (auto v = HashPIN(*pin)) *pin = *v;
    }
  }
  // Taken only now, so the slow hashing runs without the lock.
  std::unique_lock lk(mu_);
  cfg_ = std::move(*c);
  if (plain) saveConfigLocked();
}

// The caller holds mu_ exclusively. A failed write is not reported, and cfg_ in memory stays in
// force.
void Store::saveConfigLocked() { (void)WriteConfigFile(cfgPath_, cfg_); }

Config Store::GetConfig() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

bool Store::VerifyPIN(std::string_view verifier, std::string_view pin) const {
  // The qualifier matters: an unqualified call would find this member again and recurse. No lock
  // is taken, so a slow verification does not hold up other users of the store.
  return storage::VerifyPIN(verifier, pin);
}

// An absent PIN keeps the stored one, a blank one clears it and any other is hashed. A blank name,
// a negative retention and absent default settings also leave the current values.
Result<Config> Store::UpdateHubSettingsFull(std::string_view hubName, std::optional<std::string> accessPIN,
                                            std::optional<std::string> adminPIN, int64_t retentionHours,
                                            std::optional<model::ScanSettings> defaultSettings) {
  // Hashing is slow on purpose: make the verifiers before taking the lock.
  std::optional<std::string> accessV, adminV;
  for (auto [given, out] : {std::pair{&accessPIN, &accessV}, std::pair{&adminPIN, &adminV}}) {
    if (!given->has_value()) continue;
    // VerifyPIN does not trim: " 1234 " given here is stored as "1234" and matches only that.
    std::string pin = TrimSpace(**given);
    if (pin.empty()) {
      *out = std::string();
      continue;
    }
    auto v = HashPIN(pin);
    // Returns before cfg_ is touched, so a failed hash of either PIN leaves all settings
    // unchanged.
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  if (defaultSettings) defaultSettings->Normalize();

  std::unique_lock lk(mu_);
  std::string name = TrimSpace(hubName);
  if (!name.empty()) cfg_.HubName = name;
  if (accessV) cfg_.AccessPIN = *accessV;
  if (adminV) cfg_.AdminPIN = *adminV;
  // Zero is stored too, and PurgeExpiredDocuments then removes nothing.
  if (retentionHours >= 0) cfg_.RetentionHours = retentionHours;
  if (defaultSettings) cfg_.DefaultSettings = *defaultSettings;
  saveConfigLocked();
  return cfg_;
}

// Replaces the whole stored profile with the same ID or adds a new one, unlike UpsertScanner,
// which merges.
model::ScannerInfo Store::SaveProfile(model::ScannerInfo p) {
  p.EnsureDefaults();
  if (TrimSpace(p.Name).empty()) {
    // A model of spaces alone would give a name of spaces.
    std::string model = TrimSpace(p.Model);
    if (!model.empty())
      p.Name = model;
    else if (!p.IP.empty())
      p.Name = "Сканер " + p.IP;
    else
      p.Name = "Новый сканер";
  }
  // Must follow the choice of the name: when both are blank and an IP is set, both become "Сканер
  // " plus the IP.
  if (TrimSpace(p.Model).empty()) p.Model = p.Name;

  std::unique_lock lk(mu_);
  bool replaced = false;
  for (auto& s : cfg_.Scanners) {
    if (s.ID == p.ID) {
      s = p;
      replaced = true;
      break;
    }
  }
  if (!replaced) cfg_.Scanners.push_back(p);
  saveConfigLocked();
  return p;
}

namespace {

bool matches(const model::ScannerInfo& stored, const model::ScannerInfo& n) {
  if (stored.ID == n.ID) return true;
  // The test for an empty IP keeps a device without one from matching every stored profile that
  // has none. A device with WIA is matched by its device ID instead.
  if (!n.IP.empty() && !n.HasWIA && stored.IP == n.IP) return true;
  if (n.HasWIA && !n.WIADeviceID.empty() && stored.WIADeviceID == n.WIADeviceID) return true;
  return false;
}

// A re-probe refreshes what the device reports and keeps what the user chose.
model::ScannerInfo merge(model::ScannerInfo m, const model::ScannerInfo& n) {
  // An empty text or list or a zero port counts as not reported and keeps the stored value.
  if (!n.Model.empty()) m.Model = n.Model;
  if (!n.Manufacturer.empty()) m.Manufacturer = n.Manufacturer;
  if (!n.Serial.empty()) m.Serial = n.Serial;
  if (!TrimSpace(n.WSDDeviceURL).empty()) m.WSDDeviceURL = n.WSDDeviceURL;
  if (!TrimSpace(n.WSDScanURL).empty()) m.WSDScanURL = n.WSDScanURL;
  if (!TrimSpace(n.ESCLBaseURL).empty()) m.ESCLBaseURL = n.ESCLBaseURL;
  if (n.NativePort > 0) m.NativePort = n.NativePort;
  // Flags, sizes and status are taken over even when false or zero, so a capability the device no
  // longer reports disappears.
  m.HasWSD = n.HasWSD;
  m.HasNative54921 = n.HasNative54921;
  m.HasESCL = n.HasESCL;
  m.HasWIA = n.HasWIA;
  m.SupportsPlaten = n.SupportsPlaten;
  m.SupportsADF = n.SupportsADF;
  m.SupportsDuplex = n.SupportsDuplex;
  m.MaxPlatenWidth1000 = n.MaxPlatenWidth1000;
  m.MaxPlatenHeight1000 = n.MaxPlatenHeight1000;
  m.MaxADFWidth1000 = n.MaxADFWidth1000;
  m.MaxADFHeight1000 = n.MaxADFHeight1000;
  if (!n.SupportedDPIs.empty()) m.SupportedDPIs = n.SupportedDPIs;
  m.StatusText = n.StatusText;
  m.Online = n.Online;
  m.LastCheckedUnix = n.LastCheckedUnix;
  // The stored name wins, so a probe does not undo a rename.
  if (m.Name.empty()) m.Name = n.Name;
  m.EnsureDefaults();
  return m;
}

}  // namespace

void Store::UpsertScanner(model::ScannerInfo s) {
  s.EnsureDefaults();
  std::unique_lock lk(mu_);
  for (auto& stored : cfg_.Scanners) {
    // The first match is updated and the search ends, so one probe changes at most one profile.
    if (matches(stored, s)) {
      stored = merge(stored, s);
      saveConfigLocked();
      return;
    }
  }
  cfg_.Scanners.push_back(std::move(s));
  saveConfigLocked();
}

void Store::RemoveScanner(std::string_view id) {
  std::unique_lock lk(mu_);
  // An unknown id is not an error; the settings are saved either way.
  std::erase_if(cfg_.Scanners, [&](const model::ScannerInfo& s) { return s.ID == id; });
  saveConfigLocked();
}

std::optional<model::ScannerInfo> Store::GetScanner(std::string_view id) const {
  std::shared_lock lk(mu_);
  // Returns a copy, which stays valid after the lock is released but does not follow later
  // changes.
  for (const auto& s : cfg_.Scanners)
    if (s.ID == id) return s;
  return std::nullopt;
}

std::vector<model::ScannerInfo> Store::ListScanners() const {
  std::shared_lock lk(mu_);
  return cfg_.Scanners;
}

}  // namespace tolvane::storage
