// config.json: its exact text form, the strict decoder and the data
// directory rules.

#include <filesystem>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/env.h"
#include "storage/files.h"
#include "storage/pin.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace fs = std::filesystem;

ojson ToJSON(const Config& c) {
  ojson j = ojson::object();
  j["hubName"] = c.HubName;
  j["listenAddr"] = c.ListenAddr;
  // PINs are written exactly as the Config holds them; no conversion to a verifier happens on this
  // path.
  j["accessPin"] = c.AccessPIN;
  j["adminPin"] = c.AdminPIN;
  j["retentionHours"] = c.RetentionHours;
  j["defaultSettings"] = model::ToJSON(c.DefaultSettings);
  ojson list = ojson::array();
  for (const auto& s : c.Scanners) list.push_back(model::ToJSON(s));
  j["scanners"] = std::move(list);
  return j;
}

std::string EncodeConfig(const Config& c) { return DumpIndented(ToJSON(c)); }

namespace {

// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD. A
// file edited by hand in another code page (a Cyrillic hub name saved as
// Windows-1251) then still loads with its PINs and profiles, only the odd
// text shows replacement marks; outside a string the mark is still invalid
// JSON.
std::string repairUTF8(std::string_view text) {
  std::string out;
  // The input size is only a starting estimate: a replaced byte grows from one byte to three.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = UTF8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Stops at the first bad byte, and lets DecodeConfig() parse well-formed text in place without
// making a copy.
bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = UTF8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<Config> DecodeConfig(std::string_view text, bool* plainPINs) {
  // Cleared before anything can fail, so an error return leaves the flag false. The pointer may be
  // null when the caller does not need the answer.
  if (plainPINs) *plainPINs = false;
  // Declared outside the if because text becomes a view into it and is still read by the parser
  // afterwards.
  std::string repaired;
  if (!validUTF8(text)) {
    repaired = repairUTF8(text);
    text = repaired;
  }
  json j;
  if (!ParseJSON(text, j)) return Fail("config.json: неверный JSON");
  if (!j.is_object()) return Fail("config.json: ожидался объект");
  Config c;
  try {
    // Read into temporaries so that a missing or empty value keeps the default already in Config.
    // The PINs are read directly, since empty is a meaningful value there: no PIN.
    std::string hub, listen;
    ReadMember(j, "hubName", hub);
    ReadMember(j, "listenAddr", listen);
    if (!hub.empty()) c.HubName = hub;
    if (!listen.empty()) c.ListenAddr = listen;
    ReadMember(j, "accessPin", c.AccessPIN);
    ReadMember(j, "adminPin", c.AdminPIN);
    ReadMember(j, "retentionHours", c.RetentionHours);
    if (auto it = j.find("defaultSettings"); it != j.end()) model::ReadScanSettings(*it, c.DefaultSettings);
    // Runs even when the member is absent, so the settings are normalised whatever their source.
    c.DefaultSettings.Normalize();
    // A null list is treated as a missing one and null elements are skipped. Another type, such as
    // a string, throws and comes back as an error naming the field.
    if (auto it = j.find("scanners"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw JSONTypeError{"scanners"};
      for (const auto& e : *it) {
        if (e.is_null()) continue;
        model::ScannerInfo s;
        model::ReadScannerInfo(e, s);
        s.EnsureDefaults();
        c.Scanners.push_back(std::move(s));
      }
    }
  } catch (const JSONTypeError& e) {
    return Failf("config.json: неверный тип поля {}", e.key);
  }
  if (plainPINs)
    *plainPINs = (!c.AccessPIN.empty() && !IsPINVerifier(c.AccessPIN)) ||
                 (!c.AdminPIN.empty() && !IsPINVerifier(c.AdminPIN));
  return c;
}

Result<void> WriteConfigFile(const std::string& path, const Config& c) {
  std::string text;
  try {
    // Encoding finishes before the disk is touched, so an exception here leaves the existing file
    // as it was.
    text = EncodeConfig(c);
  } catch (const std::exception& e) {
    return Failf("config.json: {}", e.what());
  }
  return files::WriteFileAtomic(path, text);
}

// ---------------------------------------------------------------- data dir

DataDirFacts DataDirFacts::FromSystem() {
  // Gathers what ResolveDataDir() needs to know about the machine. The resolver takes these values
  // from its argument, so a caller can supply a made-up environment instead.
  DataDirFacts f;
  f.ExecutablePath = platform::ExecutablePath();
  f.GetEnv = [](const char* name) { return platform::GetEnv(name); };
  f.HomeDir = platform::HomeDir();
  f.TempDir = platform::TempDir();
  f.Exists = [](const std::string& p) {
    std::error_code ec;
    // With the error_code overload a failed lookup reads as absent instead of throwing.
    return fs::exists(PathFromUTF8(p), ec);
  };
  return f;
}

namespace {

std::string join(const std::string& dir, const char* name) {
  return UTF8FromPath((PathFromUTF8(dir) / name).lexically_normal());
}

}  // namespace

DataDirChoice ResolveDataDir(std::string_view dataFlag, bool portable, bool service, const DataDirFacts& facts) {
  std::string flag = TrimSpace(dataFlag);
  // An explicit directory beats every rule below and is returned trimmed but otherwise unchanged.
  // The portable and service switches then affect only the label. A flag of spaces counts as not
  // given.
  if (!flag.empty()) return {flag, service ? "system" : (portable ? "portable" : "user")};

  fs::path exe = PathFromUTF8(facts.ExecutablePath);
  std::string progDir = UTF8FromPath(exe.parent_path());
  std::string progName = ToLowerASCII(UTF8FromPath(exe.filename()));
  auto env = [&](const char* n) { return facts.GetEnv ? facts.GetEnv(n) : std::string(); };

  if (!service) {
    // The file name is already in lower case, so Hub-Portable.exe matches and its data goes into
    // the data folder beside it. A service skips both portable checks.
    if (portable || progName.find("portable") != std::string::npos) return {join(progDir, "data"), "portable"};
    if (facts.Exists && facts.Exists(join(progDir, "portable.mode"))) return {join(progDir, "data"), "portable"};
  }
  std::string programData = env("ProgramData");
  // The substring test also matches "Program Files (x86)". If ProgramData is unset, even a service
  // falls through to the per-user choices below.
  if (!programData.empty() && (service || ToLowerASCII(progDir).find("program files") != std::string::npos))
    return {join(programData, "TolvaneHub"), "system"};
  std::string local = env("LOCALAPPDATA");
  if (!local.empty()) return {join(local, "TolvaneHub"), "user"};
  if (!facts.HomeDir.empty()) return {join(facts.HomeDir, ".tolvane-hub"), "user"};
  // The temporary directory is the last resort, reached when neither LOCALAPPDATA nor a home
  // directory is known.
  return {join(facts.TempDir, "tolvane-hub"), "user"};
}

DataDirChoice ResolveDataDir(std::string_view dataFlag, bool portable, bool service) {
  return ResolveDataDir(dataFlag, portable, service, DataDirFacts::FromSystem());
}

std::string DefaultDataDir() { return ResolveDataDir("", false, false).Dir; }

}  // namespace tolvane::storage
