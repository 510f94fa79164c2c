/*
 * Turns command-line words and JSON request bodies into option records. ParseCommandLine writes
 * over the defaults its caller passes in, so an option that is not given keeps its default, while
 * the JSON decoders and the silent uninstall start from empty records. The command line is lenient
 * and skips words it does not know; a JSON member of the wrong type fails the whole body. Port
 * numbers may leave here out of range and are settled by EffectivePort.
 */
#include "installer/options.h"

#include <charconv>
#include <filesystem>

#include "base/strings.h"

namespace tolvane::installer {

// Writes port only on success, so the caller's value survives bad text. from_chars accepts no plus
// sign, so one is cut off first: "+8080" gives 8080, "80a" fails because parsing stops at the "a",
// and "-5" fails the range test. 70000 passes here.
bool ParsePortArg(std::string_view text, int& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  if (v <= 0 || v > 0x7fffffff) return false;
  port = static_cast<int>(v);
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view programPath,
                             InstallOptions defaults) {
  CommandLine cl;
  cl.Opts = std::move(defaults);
  std::string base = std::filesystem::path(std::string(programPath)).filename().string();
  // A Windows path given on another system still has its folders cut off.
  if (auto cut = base.find_last_of("\\/"); cut != std::string::npos) base = base.substr(cut + 1);
  // The folders are cut off by now, so a program that merely lies in a folder named "uninstall"
  // does not switch the mode.
  if (ToLowerASCII(base).find("uninstall") != std::string::npos) cl.Uninstall = true;

  for (size_t i = 0; i < args.size(); i++) {
    // Only this copy is lower-cased for matching; values are taken from args, so paths and PINs
    // keep their case.
    const std::string a = ToLowerASCII(args[i]);
    const bool hasValue = i + 1 < args.size();
    // Advancing i keeps the value from being read as an option in the next round. When the option
    // is the last word, out stays as it was.
    auto takeText = [&](std::string& out) {
      if (!hasValue) return;
      out = args[++i];
    };
    if (a == "-s" || a == "/s" || a == "/qn" || a == "/quiet" || a == "--silent") {
      cl.Silent = true;
    } else if (a == "/u" || a == "-uninstall" || a == "--uninstall") {
      cl.Uninstall = true;
    } else if (a == "--install-dir") {
      takeText(cl.Opts.InstallDir);
    } else if (a == "--data-dir") {
      takeText(cl.Opts.DataDir);
    } else if (a == "--port") {
      if (!hasValue) continue;
      int p = 0;
      // The value is consumed even when it is no valid port; the default port then stays.
      if (ParsePortArg(args[++i], p)) cl.Opts.Port = p;
    } else if (a == "--pin") {
      takeText(cl.Opts.AccessPIN);
    } else if (a == "--admin-pin") {
      takeText(cl.Opts.AdminPIN);
    } else if (a == "--no-service") {
      cl.Opts.InstallService = false;
    } else if (a == "--no-firewall") {
      cl.Opts.AddFirewall = false;
    } else if (a == "--no-desktop") {
      cl.Opts.DesktopShortcut = false;
    } else if (a == "--no-launch") {
      cl.Opts.LaunchAfter = false;
    } else if (a == "--purge-data") {
      cl.PurgeData = true;
    }
  }
  return cl;
}

UninstallOptions SilentUninstallOptions(const std::vector<std::string>& args, std::string_view programPath) {
  CommandLine given = ParseCommandLine(args, programPath, InstallOptions{});
  // Filled by position, so the order must follow the fields of UninstallOptions.
  return {given.Opts.InstallDir, given.Opts.DataDir, given.PurgeData};
}

namespace {

Result<json> parseObject(std::string_view body) {
  json j;
  if (!ParseJSON(body, j)) return Failf("неверный JSON в запросе");
  // A body of null counts as an empty object; an array or a number is refused below.
  if (j.is_null()) return json::object();
  if (!j.is_object()) return Failf("неверный запрос: ожидается JSON-объект");
  return j;
}

Error typeError(const JSONTypeError& e) {
  return Errorf("неверный запрос: поле {} имеет неверный тип", e.key);
}

}  // namespace

Result<InstallOptions> DecodeInstallOptions(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return Fail(j.error());
  InstallOptions o;
  try {
    // Read into 64 bits so that the range can be tested before the cast to int.
    int64_t port = 0;
    ReadMember(*j, "installDir", o.InstallDir);
    ReadMember(*j, "dataDir", o.DataDir);
    ReadMember(*j, "port", port);
    ReadMember(*j, "accessPin", o.AccessPIN);
    ReadMember(*j, "adminPin", o.AdminPIN);
    ReadMember(*j, "installService", o.InstallService);
    ReadMember(*j, "addFirewall", o.AddFirewall);
    ReadMember(*j, "desktopShortcut", o.DesktopShortcut);
    ReadMember(*j, "launchAfter", o.LaunchAfter);
    // Guards only the cast: 0, -1 and 70000 pass and become 8787 in EffectivePort.
    if (port < INT32_MIN || port > INT32_MAX) return Failf("неверный запрос: поле port вне допустимого диапазона");
    o.Port = static_cast<int>(port);
  } catch (const JSONTypeError& e) {
    return Fail(typeError(e));
  }
  return o;
}

Result<UninstallOptions> DecodeUninstallOptions(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return Fail(j.error());
  UninstallOptions o;
  try {
    ReadMember(*j, "installDir", o.InstallDir);
    ReadMember(*j, "dataDir", o.DataDir);
    ReadMember(*j, "purgeData", o.PurgeData);
  } catch (const JSONTypeError& e) {
    return Fail(typeError(e));
  }
  return o;
}

bool DecodeFinishLaunch(std::string_view body) {
  json j;
  if (!ParseJSON(body, j) || !j.is_object()) return false;
  auto it = j.find("launch");
  // Needs a real JSON boolean; 1 or "true" as text count as no.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The keys are the ones DecodeInstallOptions reads, so a renamed key has to change in both.
ojson InstallOptionsJSON(const InstallOptions& o) {
  ojson j = ojson::object();
  j["installDir"] = o.InstallDir;
  j["dataDir"] = o.DataDir;
  j["port"] = o.Port;
  j["accessPin"] = o.AccessPIN;
  j["adminPin"] = o.AdminPIN;
  j["installService"] = o.InstallService;
  j["addFirewall"] = o.AddFirewall;
  j["desktopShortcut"] = o.DesktopShortcut;
  j["launchAfter"] = o.LaunchAfter;
  return j;
}

// 0 and 65536 give 8787; 1 and 65535 stay as they are.
int EffectivePort(int port) { return (port < 1 || port > 65535) ? kDefaultPort : port; }

}  // namespace tolvane::installer
