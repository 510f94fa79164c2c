/*
 * Turns paths, a port and a version into the exact arguments, scripts and registry values that the
 * Windows layer passes on, and reads back the shortcut script's output. Nothing here runs a
 * program or touches the system. Scripts are built as UTF-8 text with paths quoted by PSQuote,
 * then pass through EncodePowerShellUTF16LE and PowerShellArgs. The markers printed by the
 * shortcut script must match those ShortcutReportLines looks for, just as the firewall deletion
 * relies on the names used when adding.
 */
#include "installer/texts.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/process.h"

namespace tolvane::installer {

std::vector<std::string> ServiceArgs(const std::string& dataDir, int port) {
  return {"-service", "-data", dataDir, "-listen", fmt::format("0.0.0.0:{}", port)};
}

// The hub path comes first because Windows takes the start of a service's command line as the
// program; the quoting keeps a path with spaces in one piece.
std::string ServiceCommandLine(const std::string& hubPath, const std::string& dataDir, int port) {
  std::vector<std::string> parts{hubPath};
  for (auto& a : ServiceArgs(dataDir, port)) parts.push_back(a);
  return platform::BuildWindowsCommandLine(parts);
}

// Just one lowercase v is dropped, so "V1.3.4" and "1.3.4" come back unchanged. The empty check
// must come first, since front() on an empty view is undefined.
std::string DisplayVersionOf(std::string_view display) {
  if (!display.empty() && display.front() == 'v') display.remove_prefix(1);
  return std::string(display);
}

// The division rounds down: 10485760 bytes give 10240 + 512 = 10752, and 1000 bytes give 512.
uint32_t EstimatedSizeKB(uint64_t hubSize) { return static_cast<uint32_t>(hubSize / 1024 + 512); }

// The type held by each value decides how RegisterUninstallEntry stores it: a string as REG_SZ, a
// uint32_t as REG_DWORD. DetectInstalled reads InstallLocation, DisplayVersion and TolvaneDataDir
// back by these names, so renaming one here breaks the detection of an earlier installation.
std::vector<RegValue> UninstallEntryValues(const std::string& hubPath, const std::string& uninstallerPath,
                                           uint64_t hubSize, const std::string& installDir,
                                           const std::string& dataDir, const std::string& version) {
  return {
      {"DisplayName", std::string(kDisplayName)},
      {"DisplayVersion", DisplayVersionOf(version)},
      {"Publisher", std::string(kPublisher)},
      {"InstallLocation", installDir},
      {"TolvaneDataDir", dataDir},
      {"DisplayIcon", hubPath + ",0"},
      {"UninstallString", "\"" + uninstallerPath + "\" --uninstall"},
      {"QuietUninstallString", "\"" + uninstallerPath + "\" --uninstall --silent"},
      {"EstimatedSize", EstimatedSizeKB(hubSize)},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
}

// PowerShell expands no variables inside single quotes, so the text it's $x becomes 'it''s $x' and
// $x stays literal.
std::string PSQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

namespace {

// UTF-8 to UTF-16 code units; a broken sequence becomes U+FFFD.
std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // These defaults cover each byte that starts no valid sequence: one U+FFFD goes out and the
    // scan moves on by one byte, so the loop always advances.
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    // Tests the bounds before reading, so a sequence cut off at the end of the text fails here;
    // at() may be used only after this has succeeded.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && cont(1)) {
      // Bytes D0 A3 give (0x10 << 6) | 0x23 = 0x423. C0 80 would give 0, an overlong form, and
      // becomes a single U+FFFD for both bytes.
      cp = ((b & 0x1F) << 6) | at(1);
      n = 2;
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((b & 0x0F) << 12) | (at(1) << 6) | at(2);
      n = 3;
      // Refuses overlong forms and lone surrogates: ED A0 80 decodes to 0xD800, which stands for
      // no character in UTF-8.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += n;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended and spilling ones into
    // their neighbours' bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes may remain and are padded to four characters: the bytes 61 00 of the letter a
  // in UTF-16LE give "YQA=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string EncodePowerShellUTF16LE(std::string_view script) {
  std::string bytes;
  for (char16_t u : toUTF16(script)) {
    // Low byte first whatever the machine's own byte order, as -EncodedCommand expects.
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return base64(bytes);
}

// -EncodedCommand takes the argument right after it, so the script must stay last.
std::vector<std::string> PowerShellArgs(const std::string& encodedScript) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
          "-EncodedCommand", encodedScript};
}

std::string BuildAllUsersShortcutsPS(const std::string& installDir, const std::string& hubPath,
                                     const std::string& uninstallerPath, bool desktop) {
  std::string s;
  // Stop turns an error in any later step into a failed script, which runPowerShell sees as a
  // non-zero exit code.
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$shell = New-Object -ComObject WScript.Shell\n";
  s += "$programs = [Environment]::GetFolderPath('CommonPrograms')\n";
  s += "if ([string]::IsNullOrEmpty($programs)) { $programs = Join-Path $env:ProgramData "
       "'Microsoft\\Windows\\Start Menu\\Programs' }\n";
  s += "$startDir = Join-Path $programs 'Tolvane Hub'\n";
  s += "New-Item -ItemType Directory -Force -Path $startDir | Out-Null\n";
  s += "$hubExe = " + PSQuote(hubPath) + "\n";
  s += "$uninstExe = " + PSQuote(uninstallerPath) + "\n";
  s += "$workDir = " + PSQuote(installDir) + "\n";
  s += "$lnkPath = Join-Path $startDir 'Tolvane Hub.lnk'\n";
  s += "$lnk = $shell.CreateShortcut($lnkPath)\n";
  s += "$lnk.TargetPath = $hubExe\n";
  s += "$lnk.WorkingDirectory = $workDir\n";
  s += "$lnk.IconLocation = $hubExe + ',0'\n";
  s += "$lnk.Description = " + PSQuote(kHubShortcutDescription) + "\n";
  // CreateShortcut only makes an object in memory; the .lnk file appears with Save, so the START=
  // line after it reports a shortcut that was really written.
  s += "$lnk.Save()\n";
  s += "Write-Output ('START=' + $lnkPath)\n";
  s += "$unPath = Join-Path $startDir " + PSQuote("Удалить Tolvane Hub.lnk") + "\n";
  s += "$un = $shell.CreateShortcut($unPath)\n";
  s += "$un.TargetPath = $uninstExe\n";
  // The shortcut starts the uninstaller with the same switch as the registered UninstallString.
  s += "$un.Arguments = '--uninstall'\n";
  s += "$un.WorkingDirectory = $workDir\n";
  s += "$un.IconLocation = $uninstExe + ',0'\n";
  s += "$un.Description = " + PSQuote(kUninstallShortcutDescription) + "\n";
  s += "$un.Save()\n";
  if (desktop) {
    s += "$desk = [Environment]::GetFolderPath('CommonDesktopDirectory')\n";
    s += "if ([string]::IsNullOrEmpty($desk)) { $desk = Join-Path $env:PUBLIC 'Desktop' }\n";
    s += "New-Item -ItemType Directory -Force -Path $desk | Out-Null\n";
    s += "$deskPath = Join-Path $desk 'Tolvane Hub.lnk'\n";
    s += "$d = $shell.CreateShortcut($deskPath)\n";
    s += "$d.TargetPath = $hubExe\n";
    s += "$d.WorkingDirectory = $workDir\n";
    s += "$d.IconLocation = $hubExe + ',0'\n";
    s += "$d.Description = " + PSQuote(kHubShortcutDescription) + "\n";
    s += "$d.Save()\n";
    s += "Write-Output ('DESKTOP=' + $deskPath)\n";
  }
  return s;
}

// Errors are passed over so that a missing menu folder does not keep the desktop shortcut from
// being removed. The empty checks keep Join-Path from being given an empty root, and -LiteralPath
// stops wildcard matching.
std::string BuildRemoveShortcutsPS() {
  std::string s;
  s += "$ErrorActionPreference = 'SilentlyContinue'\n";
  s += "$programs = [Environment]::GetFolderPath('CommonPrograms')\n";
  s += "if (-not [string]::IsNullOrEmpty($programs)) { Remove-Item -LiteralPath (Join-Path $programs "
       "'Tolvane Hub') -Recurse -Force }\n";
  s += "$desk = [Environment]::GetFolderPath('CommonDesktopDirectory')\n";
  s += "if (-not [string]::IsNullOrEmpty($desk)) { Remove-Item -LiteralPath (Join-Path $desk "
       "'Tolvane Hub.lnk') -Force }\n";
  return s;
}

std::vector<std::string> ShortcutReportLines(std::string_view output) {
  std::vector<std::string> lines;
  for (auto& raw : Split(output, '\n')) {
    // Trimming also drops the carriage return that Windows line ends leave after the split. Lines
    // without a known marker are ignored; 6 and 8 below are the marker lengths.
    std::string line = TrimSpace(raw);
    if (HasPrefix(line, "START=")) {
      lines.push_back("    Ярлык в меню «Пуск»: " + line.substr(6));
    } else if (HasPrefix(line, "DESKTOP=")) {
      lines.push_back("    Ярлык на Рабочем столе: " + line.substr(8));
    }
  }
  return lines;
}

std::vector<std::vector<std::string>> FirewallDeleteArgs() {
  return {
      {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kRuleHTTP},
      {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kRuleWSD},
  };
}

// The port changes only the TCP rule; the discovery rule stays on UDP 3702, the WS-Discovery port.
// The profile list leaves out networks marked as public.
std::vector<std::vector<std::string>> FirewallAddArgs(int port) {
  return {
      {"advfirewall", "firewall", "add", "rule", std::string("name=") + kRuleHTTP, "dir=in", "action=allow",
       "protocol=TCP", fmt::format("localport={}", port), "profile=private,domain"},
      {"advfirewall", "firewall", "add", "rule", std::string("name=") + kRuleWSD, "dir=in", "action=allow",
       "protocol=UDP", "localport=3702", "profile=private,domain"},
  };
}

// The SIDs name the built-in Users group and LocalSystem, whose display names differ between
// Windows languages. (OI)(CI) passes the rights on to files and folders inside; M is modify, F is
// full control. /T covers existing contents and /C goes on after an error.
std::vector<std::string> IcaclsArgs(const std::string& dataDir) {
  return {dataDir, "/grant", "*S-1-5-32-545:(OI)(CI)M", "/grant", "*S-1-5-18:(OI)(CI)F", "/T", "/C", "/Q"};
}

std::string SelfCleanupCommand(const std::string& installDir) {
  // The three pings are about a second apart, so rmdir starts after roughly two seconds, and the
  // single & runs it whatever ping returned.
  return fmt::format("ping -n 3 127.0.0.1 >nul & rmdir /S /Q \"{}\"", installDir);
}

// One foreign name, a subfolder's included, is enough for false; an empty list gives true.
bool OnlyInstallerFiles(const std::vector<std::string>& entryNames, const std::string& hubName,
                        const std::string& uninstallerName) {
  for (const auto& n : entryNames) {
    if (EqualFold(n, hubName) || EqualFold(n, uninstallerName) || EqualFold(n, hubName + ".new")) continue;
    return false;
  }
  return true;
}

}  // namespace tolvane::installer
