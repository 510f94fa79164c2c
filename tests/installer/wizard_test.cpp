/*
 * Drives Wizard through Handle and Snapshot without a network, with lambdas in place of the real
 * install, uninstall, launch and address lookup. A request to install or uninstall starts the
 * action on a background thread and returns at once; progress lines and the outcome then show up
 * in the JSON snapshot. Tests therefore call WaitIdle before they read final state or variables
 * the action wrote. The last test looks only at the text of the setup page.
 */
#include "installer/wizard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/json.h"

namespace tolvane::installer {
namespace {

using namespace std::chrono_literals;

InstallOptions defaults() {
  InstallOptions o;
  o.InstallDir = "C:\\Program Files\\Tolvane Hub";
  o.DataDir = "C:\\ProgramData\\TolvaneHub";
  o.Port = 8787;
  // Both PINs are filled in on purpose, so that the snapshot tests can show they are left out.
  o.AccessPIN = "9999";
  o.AdminPIN = "8888";
  o.InstallService = o.AddFirewall = o.DesktopShortcut = o.LaunchAfter = true;
  return o;
}

// An install that waits until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // The flag stays set, so a release that comes before the wait is not lost.
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    // The predicate guards against spurious wakeups and returns at once when the gate is already
    // open.
    cv.wait(lk, [&] { return open; });
  }
};

TEST(Wizard, SnapshotBeforeAnyRun) {
  Wizard w(false, "v1.3.4", {}, defaults(), {});
  // Compared as raw text, so member order and the final newline count. The PINs are empty although
  // defaults() sets them. Before a run logs is an empty array while lanUrls is null, a difference
  // the page's script can see. The doubled backslashes are JSON escapes, since a raw string
  // literal adds none.
  EXPECT_EQ(w.Snapshot(),
            R"({"defaults":{"installDir":"C:\\Program Files\\Tolvane Hub","dataDir":"C:\\ProgramData\\TolvaneHub",)"
            R"("port":8787,"accessPin":"","adminPin":"","installService":true,"addFirewall":true,)"
            R"("desktopShortcut":true,"launchAfter":true},"done":false,"error":"","existingDir":"","existingVer":"",)"
            R"("installed":false,"lanUrls":null,"logs":[],"mode":"install","running":false,"version":"v1.3.4"})"
            "\n");
  auto a = w.Handle("/api/status", "");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "application/json");
  EXPECT_EQ(a.Body, w.Snapshot());
}

TEST(Wizard, UninstallModeAndFoundInstallation) {
  // The braces describe the installation that was found; its folder and version reach the snapshot
  // as existingDir and existingVer.
  Wizard w(true, "v1.3.4", {true, "D:\\Hub", "1.3.3", "E:\\Data"}, defaults(), {});
  json j = json::parse(w.Snapshot());
  EXPECT_EQ(j["mode"], "uninstall");
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["existingDir"], "D:\\Hub");
  EXPECT_EQ(j["existingVer"], "1.3.3");
}

TEST(Wizard, PagesAndNotFound) {
  Wizard w(false, "v1.3.4", {}, defaults(), {});
  for (const char* p : {"/", "/setup.html"}) {
    auto a = w.Handle(p, "");
    EXPECT_EQ(a.Status, 200) << p;
    EXPECT_EQ(a.ContentType, "text/html; charset=utf-8");
    EXPECT_NE(a.Body.find("id=\"installForm\""), std::string::npos);
  }
  // Paths must match exactly: neither a longer path nor one with .. in it falls back to the page.
  for (const char* p : {"/index.html", "/api/other", "/../etc/passwd", "/setup.html/x"}) {
    EXPECT_EQ(w.Handle(p, "").Status, 404) << p;
  }
}

TEST(Wizard, InstallRunsInTheBackgroundAndFillsAddresses) {
  Gate gate;
  // Written on the background thread and read only after WaitIdle, so it needs no lock of its own.
  InstallOptions got;
  WizardActions act;
  act.Install = [&](const InstallOptions& o, const Progress& p) -> Result<void> {
    got = o;
    p("1/7 first");
    // Holding the action here keeps the wizard busy, so the second request and the running flag
    // are checked in a known state, not by timing.
    gate.wait();
    p("done line");
    return {};
  };
  act.LanAddresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  auto a = w.Handle("/api/install", R"({"installDir":"D:\\H","port":9000,"adminPin":"1234","installService":true})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "application/json");
  EXPECT_EQ(a.Body, "{\"started\":true}");
  // A second request while the first runs starts nothing.
  auto again = w.Handle("/api/install", R"({"port":1})");
  // The refusal still has status 200; only the empty body and content type tell it from a real
  // start. Its port 1 must not replace 9000 in the run under way.
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(again.ContentType, "");
  json running = json::parse(w.Snapshot());
  EXPECT_EQ(running["running"], true);
  gate.release();
  ASSERT_TRUE(w.WaitIdle(10s));
  json j = json::parse(w.Snapshot());
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["logs"], json::array({"1/7 first", "done line"}));
  // Addresses are filled in after success, with port 9000 from the request and not 8787 from the
  // defaults.
  EXPECT_EQ(j["lanUrls"], json::array({"http://127.0.0.1:9000", "http://192.168.1.20:9000"}));
  EXPECT_EQ(got.InstallDir, "D:\\H");
  EXPECT_EQ(got.Port, 9000);
  EXPECT_EQ(got.AdminPIN, "1234");
  EXPECT_FALSE(got.AddFirewall);  // missing members are no
  // The PINs never show in the snapshot.
  EXPECT_EQ(w.Snapshot().find("1234"), std::string::npos);
  EXPECT_EQ(w.Snapshot().find("9999"), std::string::npos);
}

TEST(Wizard, InstallWithABadPortUsesTheDefaultInAddresses) {
  WizardActions act;
  act.Install = [](const InstallOptions&, const Progress&) -> Result<void> { return {}; };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  w.Handle("/api/install", R"({"port":0})");
  ASSERT_TRUE(w.WaitIdle(10s));
  // Port 0 cannot be part of a usable address, so 8787 takes its place. No LanAddresses action is
  // set, which leaves just the loopback entry.
  EXPECT_EQ(json::parse(w.Snapshot())["lanUrls"], json::array({"http://127.0.0.1:8787"}));
}

TEST(Wizard, InstallErrorReachesThePage) {
  WizardActions act;
  act.Install = [](const InstallOptions&, const Progress& p) -> Result<void> {
    p("1/7 step");
    return Fail("ошибка установки службы Windows: отказано");
  };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  w.Handle("/api/install", "{}");
  ASSERT_TRUE(w.WaitIdle(10s));
  json j = json::parse(w.Snapshot());
  // A failed run ends with done false and the message in error. The log repeats it with a prefix,
  // after the steps that were reached.
  EXPECT_EQ(j["done"], false);
  EXPECT_EQ(j["error"], "ошибка установки службы Windows: отказано");
  EXPECT_EQ(j["logs"], json::array({"1/7 step", "ОШИБКА: ошибка установки службы Windows: отказано"}));
  EXPECT_TRUE(j["lanUrls"].is_null());
  // A new run is accepted after the end and starts from a clean state.
  w.Handle("/api/install", "{}");
  ASSERT_TRUE(w.WaitIdle(10s));
  // Two lines and not four: the log of the first run was cleared when the second began.
  EXPECT_EQ(json::parse(w.Snapshot())["logs"].size(), 2u);
}

TEST(Wizard, BadInstallBodyIs400) {
  // Atomic because the action would count on another thread.
  std::atomic<int> runs{0};
  WizardActions act;
  act.Install = [&](const InstallOptions&, const Progress&) -> Result<void> {
    runs++;
    return {};
  };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  auto a = w.Handle("/api/install", R"({"port": "x"})");
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.ContentType, "text/plain; charset=utf-8");
  // The message names the member at fault.
  EXPECT_NE(a.Body.find("port"), std::string::npos);
  // An empty body is not JSON, so it is refused as well; a run with all members at their defaults
  // needs "{}".
  EXPECT_EQ(w.Handle("/api/install", "").Status, 400);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(json::parse(w.Snapshot())["running"], false);
}

TEST(Wizard, UninstallTakesAnyBodyAndLeavesAddresses) {
  UninstallOptions got;
  // Starts as true so that the comparison below proves the action ran and received the default
  // options; an untouched variable would fail it.
  got.PurgeData = true;
  WizardActions act;
  act.Uninstall = [&](const UninstallOptions& o, const Progress& p) -> Result<void> {
    got = o;
    p("1/5 x");
    return {};
  };
  Wizard w(true, "v1.3.4", {}, defaults(), act);
  // Unlike install, uninstall accepts a body it cannot parse and falls back to its defaults. Data
  // is then kept, because purging has to be asked for.
  auto a = w.Handle("/api/uninstall", "not json at all");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "{\"started\":true}");
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(got, UninstallOptions{});
  json j = json::parse(w.Snapshot());
  EXPECT_EQ(j["done"], true);
  // Addresses belong to an install, so a successful uninstall leaves them null.
  EXPECT_TRUE(j["lanUrls"].is_null());
  w.Handle("/api/uninstall", R"({"purgeData":true})");
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_TRUE(got.PurgeData);
}

TEST(Wizard, FinishLaunchesFromTheLastInstallFolder) {
  std::vector<std::string> launched;
  WizardActions act;
  act.Install = [](const InstallOptions&, const Progress&) -> Result<void> { return {}; };
  act.Launch = [&](const std::string& dir) { launched.push_back(dir); };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  // With launch false nothing is started, yet ExitAfter is still set: closing the wizard does not
  // depend on the launch choice.
  auto a = w.Handle("/api/finish", R"({"launch":false})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "");
  EXPECT_TRUE(a.ExitAfter);
  EXPECT_TRUE(launched.empty());
  // No install yet: the empty folder (the default one is taken).
  w.Handle("/api/finish", R"({"launch":true})");
  // The folder from this request is remembered, and the next finish launches from it.
  w.Handle("/api/install", R"({"installDir":"D:\\Hub"})");
  ASSERT_TRUE(w.WaitIdle(10s));
  w.Handle("/api/finish", R"({"launch":true})");
  EXPECT_EQ(launched, (std::vector<std::string>{"", "D:\\Hub"}));
}

TEST(Wizard, ConcurrentLogAndSnapshot) {
  Gate gate;
  WizardActions act;
  act.Install = [&](const InstallOptions&, const Progress& p) -> Result<void> {
    // Writes log lines from the background thread while the main thread takes snapshots.
    // json::parse would throw on a half-written snapshot, and the final count of 2000 shows that
    // no line was lost or cut off.
    for (int i = 0; i < 2000; i++) p("line " + std::to_string(i));
    return {};
  };
  Wizard w(false, "v1.3.4", {}, defaults(), act);
  w.Handle("/api/install", "{}");
  for (int i = 0; i < 200; i++) {
    json j = json::parse(w.Snapshot());
    ASSERT_TRUE(j["logs"].is_array());
  }
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(json::parse(w.Snapshot())["logs"].size(), 2000u);
}

TEST(SetupPage, ElementsAndTexts) {
  const std::string& p = SetupHTML();
  for (const char* id : {"wizTitle", "wizSub", "upgradeBanner", "installForm", "inDir", "dataDir", "port", "adminPin",
                         "pin", "chkSvc", "chkFw", "chkDesk", "chkLaunch", "uninstallForm", "chkPurge", "progressBox",
                         "resultBanner", "logPre", "urlsBox", "btnCancel", "btnInstall", "btnUninstall",
                         "btnDoneLaunch"}) {
    // The search includes the attribute name and both quotes, so "pin" cannot be satisfied by
    // id="adminPin".
    EXPECT_NE(p.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  }
  for (const char* t : {"Установка Tolvane Hub", "Системная установка для всех пользователей Windows + Служба 24/7",
                        "Папка установки программы (Program Files)", "Сетевой порт общей очереди",
                        "Например: 1234 (опц.)", "Пусто = без PIN на вход", "Выполняется...",
                        "Удалить также сохранённые сканы и настройки из ProgramData",
                        "Tolvane Hub успешно установлен для всех пользователей!", "Tolvane Hub успешно удалён.",
                        "Адреса общей очереди для сети:", "Запустить и закрыть", "Установить для всех пользователей"}) {
    // The texts must appear letter for letter in the page, so rewording one there means changing
    // it here too.
    EXPECT_NE(p.find(t), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace tolvane::installer
