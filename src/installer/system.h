#pragma once
// The operating system as the install and uninstall procedures see it. The
// procedures are the same everywhere; Windows (service control manager,
// registry, netsh, icacls, PowerShell, cmd.exe) and Linux (systemd, the
// firewall tool, accounts and modes, .desktop launchers, a manifest file)
// each implement these steps. Tests use a recording fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tolvane::installer {

// One progress line (the wizard's log, or standard output when silent).
using Progress = std::function<void(const std::string&)>;

struct InstalledInfo {
  bool Installed = false;
  std::string InstallDir;
  std::string Version;
  std::string DataDir;
  bool operator==(const InstalledInfo&) const = default;
};

struct UninstallEntry {
  std::string HubPath;
  std::string UninstallerPath;
  uint64_t HubSize = 0;
  std::string InstallDir;
  std::string DataDir;
  int Port = 0;
};

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;

  // File names in the install folder.
  virtual std::string HubFileName() const = 0;
  virtual std::string UninstallerFileName() const = 0;
  virtual std::string DefaultInstallDir() const = 0;
  virtual std::string DefaultDataDir() const = 0;
  // The earlier installation as registered.
  virtual InstalledInfo DetectInstalled() const = 0;
  // The running installer's own file, empty when unknown.
  virtual std::string SelfPath() const = 0;

  virtual void StopAndDeleteServiceIfExists(const Progress& progress) = 0;
  // Ends running hub processes (result ignored).
  virtual void EndRunningHubs(const std::string& installDir) = 0;
  // Rights on the shared data folder for every user and the service.
  virtual void GrantDataDirRights(const std::string& dataDir, const Progress& progress) = 0;
  virtual Result<void> InstallAndStartService(const std::string& hubPath, const std::string& dataDir, int port,
                                              const Progress& progress) = 0;
  virtual void AddFirewallRules(int port, const Progress& progress) = 0;
  virtual void RemoveFirewallRules(const Progress& progress) = 0;
  virtual Result<void> CreateShortcuts(const std::string& installDir, const std::string& hubPath,
                                       const std::string& uninstallerPath, bool desktop,
                                       const Progress& progress) = 0;
  virtual void RemoveShortcuts() = 0;
  virtual Result<void> RegisterUninstallEntry(const UninstallEntry& entry) = 0;
  virtual void DeleteUninstallEntry() = 0;
  // Removes the install folder once the uninstaller has ended.
  virtual void ScheduleSelfCleanup(const std::string& installDir, const Progress& progress) = 0;
  virtual void LaunchInstalledApp(const std::string& installDir) = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The system this program runs on (Windows or Linux layer).
std::unique_ptr<InstallSystem> NewNativeSystem();

}  // namespace tolvane::installer
