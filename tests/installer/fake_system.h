/*
 * Turns every system-changing call of an install or uninstall into a line of text in one shared
 * list, so a test can compare the steps and their order as plain strings. Questions about names,
 * folders and the installed state are answered from fields or from paths below the base folder and
 * leave no line. A test sets the flags and the installed state before the run, then reads the list
 * and the last registry entry. Failures are returned after the call is recorded, so a failed step
 * still appears in the list.
 */
#pragma once
// An InstallSystem that records what the procedures ask of the system and
// fails where a test says so. Folders are real (below a scratch folder).

#include <string>
#include <vector>

#include "installer/system.h"

namespace tolvane::installer::testing {

class FakeSystem : public InstallSystem {
 public:
  // The default folders are made by adding "/..." to the base, so it is given without a slash at
  // its end.
  explicit FakeSystem(std::string base) : base_(std::move(base)) {}

  std::vector<std::string> calls;
  InstalledInfo installed;
  std::string self;
  bool existingService = false;
  bool failService = false;
  bool failShortcuts = false;
  bool failRegistry = false;
  UninstallEntry lastEntry;

  std::string HubFileName() const override { return "tolvane-hub.exe"; }
  std::string UninstallerFileName() const override { return "tolvane-hub-uninstall.exe"; }
  std::string DefaultInstallDir() const override { return base_ + "/Program Files/Tolvane Hub"; }
  std::string DefaultDataDir() const override { return base_ + "/ProgramData/TolvaneHub"; }
  InstalledInfo DetectInstalled() const override { return installed; }
  std::string SelfPath() const override { return self; }

  void StopAndDeleteServiceIfExists(const Progress& p) override {
    calls.push_back("stopService");
    // The flag decides only whether the message appears; the call is recorded either way.
    if (existingService) p("    Предыдущая служба TolvaneHub остановлена и удалена.");
  }
  void EndRunningHubs(const std::string& dir) override { calls.push_back("endHubs " + dir); }
  void GrantDataDirRights(const std::string& dir, const Progress&) override { calls.push_back("rights " + dir); }
  Result<void> InstallAndStartService(const std::string& hub, const std::string& data, int port,
                                      const Progress& p) override {
    calls.push_back("service " + hub + " " + data + " " + std::to_string(port));
    if (failService) return Fail("служба создана, но не запустилась: отказано");
    p("    Служба TolvaneHub запущена (порт " + std::to_string(port) + ", автозапуск при старте Windows).");
    return {};
  }
  void AddFirewallRules(int port, const Progress&) override { calls.push_back("firewall " + std::to_string(port)); }
  void RemoveFirewallRules(const Progress&) override { calls.push_back("removeFirewall"); }
  Result<void> CreateShortcuts(const std::string& dir, const std::string& hub, const std::string& un, bool desktop,
                               const Progress&) override {
    // Only the desktop choice is recorded; the paths are left out, so tests cannot check them
    // through the list.
    calls.push_back("shortcuts " + std::string(desktop ? "desktop" : "nodesktop"));
    if (failShortcuts) return Fail("exit status 1 (нет PowerShell)");
    return {};
  }
  void RemoveShortcuts() override { calls.push_back("removeShortcuts"); }
  Result<void> RegisterUninstallEntry(const UninstallEntry& e) override {
    calls.push_back("register");
    // Kept before the failure check, so a test can look at the entry even when registration is
    // told to fail.
    lastEntry = e;
    if (failRegistry) return Fail("Access is denied.");
    return {};
  }
  void DeleteUninstallEntry() override { calls.push_back("deleteEntry"); }
  void ScheduleSelfCleanup(const std::string& dir, const Progress&) override { calls.push_back("cleanup " + dir); }
  void LaunchInstalledApp(const std::string& dir) override { calls.push_back("launch " + dir); }
  // Returns at once and records the milliseconds, so waits and retries cost a test no time and can
  // still be checked.
  void Sleep(std::chrono::milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }

 private:
  std::string base_;
};

}  // namespace tolvane::installer::testing
