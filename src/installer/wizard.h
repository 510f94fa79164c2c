#pragma once
// The setup wizard's state and its HTTP API, independent of the server
// that carries it: Handle takes one request and gives the answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installer/options.h"
#include "installer/system.h"

namespace tolvane::installer {

struct WizardAnswer {
  int Status = 200;
  std::string ContentType;  // empty: no Content-Type
  std::string Body;
  bool ExitAfter = false;   // end the process once this answer is sent
};

// What the wizard runs; main gives the real procedures, tests fakes.
struct WizardActions {
  std::function<Result<void>(const InstallOptions&, const Progress&)> Install;
  std::function<Result<void>(const UninstallOptions&, const Progress&)> Uninstall;
  std::function<std::vector<std::string>()> LanAddresses;
  std::function<void(const std::string& installDir)> Launch;  // empty folder: the default one
};

class Wizard {
 public:
  Wizard(bool uninstallMode, std::string version, InstalledInfo installed, InstallOptions defaults,
         WizardActions actions);
  ~Wizard();  // waits for a run under way
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  WizardAnswer Handle(std::string_view path, std::string_view body);
  // The snapshot JSON text (with its final line feed).
  std::string Snapshot() const;
  void AddLog(std::string line);
  // Waits until no run is under way (tests).
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  WizardAnswer install(std::string_view body);
  WizardAnswer uninstall(std::string_view body);
  WizardAnswer finish(std::string_view body);
  void startRun(std::function<void()> task);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::string mode_;
  std::string version_;
  InstalledInfo installed_;
  InstallOptions defaults_;
  bool running_ = false;
  bool done_ = false;
  std::string errMsg_;
  std::vector<std::string> logs_;
  std::optional<std::vector<std::string>> lanUrls_;
  InstallOptions lastOpts_;
  WizardActions actions_;
  std::mutex workerMu_;  // guards worker_ (never held with mu_)
  std::thread worker_;
};

// The embedded page.
const std::string& SetupHTML();

}  // namespace tolvane::installer
