#pragma once
// Fixed names and the text the installer hands to Windows: the service
// command line, the uninstall entry values, PowerShell shortcut scripts and
// their encoding, the netsh and icacls arguments and the self-cleanup
// command. Plain text functions, built and tested on every system.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::installer {

inline constexpr const char* kServiceName = "TolvaneHub";
inline constexpr const char* kServiceDisplayName = "Tolvane Hub — Общая очередь сканирования";
inline constexpr const char* kServiceDescription =
    "Системная служба универсального сетевого и локального сканирования с общей очередью для всех "
    "пользователей Windows и LAN.";
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvaneHub";
inline constexpr const char* kRuleHTTP = "Tolvane Hub (HTTP)";
inline constexpr const char* kRuleWSD = "Tolvane Hub (WSD Discovery)";
inline constexpr const char* kDisplayName = "Tolvane Hub (Общая очередь сканирования)";
inline constexpr const char* kPublisher = "Tolvane Hub";
inline constexpr const char* kHubShortcutDescription = "Tolvane Hub - Общая очередь сканирования";
inline constexpr const char* kUninstallShortcutDescription = "Удалить Tolvane Hub";

// The service's command line: hub path, "-service", "-data", the data
// folder, "-listen", "0.0.0.0:<port>", each quoted by the Windows rules.
std::string ServiceCommandLine(const std::string& hubPath, const std::string& dataDir, int port);
std::vector<std::string> ServiceArgs(const std::string& dataDir, int port);

// One value of the uninstall entry: a text (REG_SZ) or a 32-bit number.
struct RegValue {
  std::string Name;
  std::variant<std::string, uint32_t> Value;
  bool operator==(const RegValue&) const = default;
};
// The values in the order they are written. version: the Display text.
std::vector<RegValue> UninstallEntryValues(const std::string& hubPath, const std::string& uninstallerPath,
                                           uint64_t hubSize, const std::string& installDir,
                                           const std::string& dataDir, const std::string& version);
// "v1.3.4" → "1.3.4".
std::string DisplayVersionOf(std::string_view display);
// hub size / 1024 + 512.
uint32_t EstimatedSizeKB(uint64_t hubSize);

// A PowerShell single-quoted literal: the text in single quotes, every
// single quote doubled.
std::string PSQuote(std::string_view s);
// UTF-16LE of the UTF-8 script, in standard Base64 with padding.
std::string EncodePowerShellUTF16LE(std::string_view script);
// The arguments before the encoded script, and the whole argument list.
std::vector<std::string> PowerShellArgs(const std::string& encodedScript);

std::string BuildAllUsersShortcutsPS(const std::string& installDir, const std::string& hubPath,
                                     const std::string& uninstallerPath, bool desktop);
std::string BuildRemoveShortcutsPS();

// The progress lines for the script's output (START=, DESKTOP=).
std::vector<std::string> ShortcutReportLines(std::string_view output);

// netsh argument lists.
std::vector<std::vector<std::string>> FirewallDeleteArgs();
std::vector<std::vector<std::string>> FirewallAddArgs(int port);
// icacls arguments for the shared data folder.
std::vector<std::string> IcaclsArgs(const std::string& dataDir);

// The command text given to cmd.exe /C to remove the install folder after
// the uninstaller ended.
std::string SelfCleanupCommand(const std::string& installDir);
// The folder may be removed wholesale only when everything in it is the
// installer's own (the hub, the uninstaller and their temporary files);
// names compared without regard to case.
bool OnlyInstallerFiles(const std::vector<std::string>& entryNames, const std::string& hubName,
                        const std::string& uninstallerName);

}  // namespace tolvane::installer
