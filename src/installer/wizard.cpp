/*
 * Runs installs and removals on one worker thread and answers the page's requests by path. A start
 * request sets running_ under mu_ and hands its task to startRun; the worker adds log lines
 * through AddLog and records the outcome at the end. Snapshot reads the same state under mu_, so
 * the page follows a run by asking for the status again. The finish request can launch from the
 * folder of the last accepted install and tells the carrier to end the process.
 */
#include "installer/wizard.h"

#include <fmt/format.h>

#include "base/json.h"

namespace tolvane::installer {

Wizard::Wizard(bool uninstallMode, std::string version, InstalledInfo installed, InstallOptions defaults,
               WizardActions actions)
    : mode_(uninstallMode ? "uninstall" : "install"),
      version_(std::move(version)),
      installed_(std::move(installed)),
      defaults_(std::move(defaults)),
      actions_(std::move(actions)) {}

Wizard::~Wizard() {
  // A joinable std::thread must not be destroyed, and the task uses this object's members, so the
  // worker is joined first.
  std::lock_guard lk(workerMu_);
  if (worker_.joinable()) worker_.join();
}

void Wizard::AddLog(std::string line) {
  std::lock_guard lk(mu_);
  logs_.push_back(std::move(line));
}

std::string Wizard::Snapshot() const {
  std::lock_guard lk(mu_);
  InstallOptions d = defaults_;
  // PINs never leave the process.
  d.AccessPIN.clear();
  d.AdminPIN.clear();
  ojson j = ojson::object();
  j["defaults"] = InstallOptionsJSON(d);
  j["done"] = done_;
  j["error"] = errMsg_;
  j["existingDir"] = installed_.InstallDir;
  j["existingVer"] = installed_.Version;
  j["installed"] = installed_.Installed;
  if (lanUrls_) j["lanUrls"] = *lanUrls_;
  else j["lanUrls"] = nullptr;
  j["logs"] = ojson::array();
  for (auto& l : logs_) j["logs"].push_back(l);
  j["mode"] = mode_;
  j["running"] = running_;
  j["version"] = version_;
  return DumpCompact(j) + "\n";
}

bool Wizard::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // True at once when nothing runs; false when the run outlasts the timeout.
  return idle_.wait_for(lk, timeout, [&] { return !running_; });
}

void Wizard::startRun(std::function<void()> task) {
  // Called with running_ just set; the previous worker has ended its task.
  std::lock_guard lk(workerMu_);
  // Assigning to a joinable std::thread terminates the process, so the old worker is joined first.
  // The wait is short: after clearing running_ it has little more than the notification left.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(std::move(task));
}

WizardAnswer Wizard::Handle(std::string_view path, std::string_view body) {
  if (path == "/api/status") return {200, "application/json", Snapshot(), false};
  if (path == "/api/install") return install(body);
  if (path == "/api/uninstall") return uninstall(body);
  if (path == "/api/finish") return finish(body);
  if (path == "/" || path == "/setup.html") return {200, "text/html; charset=utf-8", SetupHTML(), false};
  return {404, "text/plain; charset=utf-8", "404 page not found\n", false};
}

WizardAnswer Wizard::install(std::string_view body) {
  auto opts = DecodeInstallOptions(body);
  if (!opts) return {400, "text/plain; charset=utf-8", opts.error().Text() + "\n", false};
  std::unique_lock lk(mu_);
  // A second start gets 200 with an empty body, without the started marker, and leaves the current
  // run's logs and options alone.
  if (running_) return {200, "", "", false};
  running_ = true;
  done_ = false;
  errMsg_.clear();
  logs_.clear();
  lastOpts_ = *opts;
  // Released first because startRun takes workerMu_, and the two locks are never held together.
  lk.unlock();
  startRun([this, o = *opts] {
    auto res = actions_.Install ? actions_.Install(o, [this](const std::string& l) { AddLog(l); })
                                : Result<void>(Fail("нет процедуры установки"));
    std::vector<std::string> urls;
    if (res) {
      const int port = EffectivePort(o.Port);
      urls.push_back(fmt::format("http://127.0.0.1:{}", port));
      if (actions_.LanAddresses) {
        for (auto& a : actions_.LanAddresses()) urls.push_back(fmt::format("http://{}:{}", a, port));
      }
    }
    {
      // running_ and the outcome change under one lock, so no snapshot shows an ended run without
      // its result.
      std::lock_guard g(mu_);
      running_ = false;
      if (!res) {
        errMsg_ = res.error().Text();
        logs_.push_back("ОШИБКА: " + res.error().Text());
      } else {
        done_ = true;
        lanUrls_ = std::move(urls);
      }
    }
    idle_.notify_all();
  });
  return {200, "application/json", "{\"started\":true}", false};
}

WizardAnswer Wizard::uninstall(std::string_view body) {
  auto decoded = DecodeUninstallOptions(body);
  // A body that does not decode falls back to default options here, whereas install answers 400.
  UninstallOptions opts = decoded ? *decoded : UninstallOptions{};
  std::unique_lock lk(mu_);
  if (running_) return {200, "", "", false};
  running_ = true;
  done_ = false;
  errMsg_.clear();
  logs_.clear();
  lk.unlock();
  startRun([this, opts] {
    auto res = actions_.Uninstall ? actions_.Uninstall(opts, [this](const std::string& l) { AddLog(l); })
                                  : Result<void>(Fail("нет процедуры удаления"));
    {
      std::lock_guard g(mu_);
      running_ = false;
      if (!res) {
        errMsg_ = res.error().Text();
        logs_.push_back("ОШИБКА: " + res.error().Text());
      } else {
        done_ = true;
      }
    }
    idle_.notify_all();
  });
  return {200, "application/json", "{\"started\":true}", false};
}

WizardAnswer Wizard::finish(std::string_view body) {
  if (DecodeFinishLaunch(body)) {
    std::string dir;
    {
      std::lock_guard lk(mu_);
      // Copied out so that Launch runs without mu_ held.
      dir = lastOpts_.InstallDir;
    }
    if (actions_.Launch) actions_.Launch(dir);
  }
  return {200, "", "", true};
}

}  // namespace tolvane::installer
