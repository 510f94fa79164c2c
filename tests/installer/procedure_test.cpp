/*
 * Runs whole installs and uninstalls against a FakeSystem, which records service, firewall,
 * shortcut and registry requests as strings instead of carrying them out. Files are real but live
 * in a scratch folder, so unpacked programs and config.json can be read back. Progress text
 * arrives through a callback and is collected in order. Tests then compare the two lists, calls
 * and lines, with the expected sequence, which pins down both what is done and when. Both lists
 * keep growing from one run to the next, so a test that repeats a run clears them where old
 * entries could mislead it.
 */
#include "installer/procedure.h"

#include <gtest/gtest.h>

#include "fake_system.h"
#include "storage/pin.h"
#include "storage/store.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace tolvane::installer {
namespace {

using testing::FakeSystem;
using testing::Gzip;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// Collects progress text. The callback from fn() holds a pointer to this object, so the object
// must stay alive and in place while the callback is in use.
struct Lines {
  std::vector<std::string> v;
  Progress fn() {
    return [this](const std::string& l) { v.push_back(l); };
  }
};

// Member order matters: sys is built from d's path, and members are initialised in declaration
// order, so d has to come first.
class InstallTest : public ::testing::Test {
 protected:
  ScratchDir d;
  FakeSystem sys{d.str()};
  // The size is chosen for its rounding: 1059061 / 1048576 is about 1.00999, which the progress
  // line shows as 1.01.
  std::vector<uint8_t> payload = Gzip(std::string(1048576 + 10485, 'h'));  // 1.01 МБ
  Lines lines;

  // Starts from the system defaults and moves both folders to paths with no default meaning, so a
  // test can tell a chosen folder from a fallback.
  InstallOptions opts() {
    InstallOptions o = DefaultInstallOptions(sys);
    o.InstallDir = d.str("Apps/Tolvane Hub");
    o.DataDir = d.str("Data");
    return o;
  }
};

TEST_F(InstallTest, DefaultsComeFromTheSystem) {
  auto o = DefaultInstallOptions(sys);
  EXPECT_EQ(o.InstallDir, sys.DefaultInstallDir());
  EXPECT_EQ(o.DataDir, sys.DefaultDataDir());
  EXPECT_EQ(o.Port, 8787);
  EXPECT_TRUE(o.AccessPIN.empty());
  EXPECT_TRUE(o.AdminPIN.empty());
  EXPECT_TRUE(o.InstallService && o.AddFirewall && o.DesktopShortcut && o.LaunchAfter);
}

TEST_F(InstallTest, FullInstallLinesAndOrder) {
  // Without an existing service the "stopped and removed" line is not printed and later lines move
  // up by one, as the index used in BlankFoldersBecomeTheDefaults shows.
  sys.existingService = true;
  WriteText(d.path() / "installer.exe", "installer program");
  // sys.self is the path of the running program, which the install copies into the program folder
  // as the uninstaller.
  sys.self = d.str("installer.exe");
  auto o = opts();
  o.Port = 9000;
  o.AdminPIN = "1234";
  auto r = PerformInstall(sys, payload, lines.fn(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string dir = o.InstallDir, data = o.DataDir;
  const std::string hub = (fs::path(dir) / "tolvane-hub.exe").string();
  std::vector<std::string> want{
      "1/7 Проверка и остановка предыдущей службы TolvaneHub...",
      "    Предыдущая служба TolvaneHub остановлена и удалена.",
      "2/7 Распаковка файлов в " + dir + "...",
      "    Установлен tolvane-hub.exe (1.01 МБ)",
      "3/7 Настройка общей папки данных для всех пользователей: " + data,
      "4/7 Регистрация и запуск системной Службы Windows (TolvaneHub)...",
      "    Служба TolvaneHub запущена (порт 9000, автозапуск при старте Windows).",
      "5/7 Настройка Брандмауэра Windows (TCP 9000 + UDP 3702 WSD)...",
      "6/7 Создание общих ярлыков в меню «Пуск» и на Рабочем столе (для всех пользователей)...",
      "7/7 Регистрация в «Приложения и возможности» Windows (HKLM)...",
      "Установка Tolvane Hub v1.3.4 успешно завершена!",
  };
  EXPECT_EQ(lines.v, want);
  // Windows does not let a running program's file be overwritten, so stopping the service and
  // ending hub processes come before the rest. Rights on the data folder are set before the
  // service that uses it is registered.
  std::vector<std::string> calls{"stopService", "endHubs " + dir, "sleep 400", "rights " + data,
                                 "service " + hub + " " + data + " 9000", "firewall 9000", "shortcuts desktop",
                                 "register"};
  EXPECT_EQ(sys.calls, calls);
  EXPECT_EQ(ReadText(hub), std::string(1048576 + 10485, 'h'));
  EXPECT_EQ(ReadText(fs::path(dir) / "tolvane-hub-uninstall.exe"), "installer program");
  // The registered size is the unpacked size of the hub program, not that of the compressed
  // payload.
  EXPECT_EQ(sys.lastEntry.HubSize, 1048576u + 10485u);
  EXPECT_EQ(sys.lastEntry.Port, 9000);
  EXPECT_EQ(sys.lastEntry.InstallDir, dir);
  EXPECT_EQ(sys.lastEntry.DataDir, data);
  auto cfg = storage::DecodeConfig(ReadText(fs::path(data) / "config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ListenAddr, "0.0.0.0:9000");
  // The PIN is checked through VerifyPIN rather than by comparing text, so the test does not
  // depend on how it is stored.
  EXPECT_TRUE(storage::VerifyPIN(cfg->AdminPIN, "1234"));
}

// The corrected port has to reach the registry entry, the firewall, the progress text and the
// configuration alike; a raw value in one of them would leave the parts disagreeing.
TEST_F(InstallTest, PortOutsideRangeUses8787Everywhere) {
  for (int port : {0, 70000, -3}) {
    // Without clearing, the searches below could match entries from the previous port's run and
    // pass wrongly.
    sys.calls.clear();
    lines.v.clear();
    auto o = opts();
    o.Port = port;
    ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
    EXPECT_EQ(sys.lastEntry.Port, 8787);
    EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "firewall 8787"), sys.calls.end());
    EXPECT_NE(std::find(lines.v.begin(), lines.v.end(), "5/7 Настройка Брандмауэра Windows (TCP 8787 + UDP 3702 WSD)..."),
              lines.v.end());
    auto cfg = storage::DecodeConfig(ReadText(fs::path(o.DataDir) / "config.json"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->ListenAddr, "0.0.0.0:8787");
  }
}

TEST_F(InstallTest, BlankFoldersBecomeTheDefaults) {
  auto o = opts();
  // Spaces alone count as blank, the same as the empty string below.
  o.InstallDir = "   ";
  o.DataDir = "";
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  EXPECT_TRUE(fs::exists(fs::path(sys.DefaultInstallDir()) / "tolvane-hub.exe"));
  EXPECT_TRUE(fs::exists(fs::path(sys.DefaultDataDir()) / "config.json"));
  EXPECT_EQ(lines.v[1], "2/7 Распаковка файлов в " + sys.DefaultInstallDir() + "...");
}

// A skipped step still prints its numbered line, so the count up to 7 has no gaps. Declining the
// desktop shortcut does not skip the shortcut step; it only passes "nodesktop".
TEST_F(InstallTest, SkippedChoices) {
  auto o = opts();
  o.InstallService = o.AddFirewall = o.DesktopShortcut = false;
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  EXPECT_NE(std::find(lines.v.begin(), lines.v.end(), "4/7 Установка Службы Windows пропущена по выбору пользователя."),
            lines.v.end());
  EXPECT_NE(std::find(lines.v.begin(), lines.v.end(), "5/7 Настройка Брандмауэра пропущена."), lines.v.end());
  for (auto& c : sys.calls) {
    EXPECT_FALSE(c.starts_with("firewall")) << c;  // no firewall command at all
    // The prefix test does not catch "stopService", which is still expected: an earlier service is
    // dealt with even when no new one is wanted.
    EXPECT_FALSE(c.starts_with("service")) << c;
  }
  EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "shortcuts nodesktop"), sys.calls.end());
}

// Source and target of the uninstaller copy are the same file here. Opening the target for writing
// would truncate the source, so the copy has to be skipped, and without a warning.
TEST_F(InstallTest, RunningFromTheUninstallerCopyDoesNotCopyOntoItself) {
  auto o = opts();
  fs::create_directories(o.InstallDir);
  const auto un = fs::path(o.InstallDir) / "tolvane-hub-uninstall.exe";
  WriteText(un, "the uninstaller itself");
  sys.self = un.string();
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  EXPECT_EQ(ReadText(un), "the uninstaller itself");
  for (auto& l : lines.v) EXPECT_EQ(l.find("Предупреждение"), std::string::npos) << l;
}

// The hub is already unpacked when this copy fails, so the install goes on. The warning comes
// right after the "installed" line, at index 3.
TEST_F(InstallTest, UninstallerCopyFailureIsAWarning) {
  sys.self = d.str("missing-installer.exe");
  auto r = PerformInstall(sys, payload, lines.fn(), opts());
  ASSERT_TRUE(r.has_value());
  ASSERT_GE(lines.v.size(), 4u);
  EXPECT_EQ(lines.v[2], "    Установлен tolvane-hub.exe (1.01 МБ)");
  EXPECT_TRUE(lines.v[3].starts_with("    Предупреждение: не удалось скопировать деинсталлятор: ")) << lines.v[3];
}

TEST_F(InstallTest, DamagedPayloadStopsAtUnpacking) {
  auto bad = payload;
  // Damages the first CRC byte in the gzip trailer, so the fault shows only after the data has
  // been unpacked.
  bad[bad.size() - 8] ^= 0xFF;
  auto o = opts();
  auto r = PerformInstall(sys, bad, lines.fn(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("ошибка распаковки tolvane-hub.exe: ")) << r.error().Text();
  EXPECT_FALSE(fs::exists(fs::path(o.InstallDir) / "tolvane-hub.exe.new"));
  EXPECT_FALSE(fs::exists(fs::path(o.InstallDir) / "tolvane-hub.exe"));
  // The step line is sent before its work starts, so the last line names the step that failed.
  EXPECT_EQ(lines.v.back(), "2/7 Распаковка файлов в " + o.InstallDir + "...");

  // Error prefixes stack: the install adds its own text in front of the one from
  // ExtractEmbeddedHubExe.
  auto none = PerformInstall(sys, {}, lines.fn(), o);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("ошибка распаковки tolvane-hub.exe: read embedded payload: "));
}

// A regular file stands where a parent folder is needed, so creation fails whatever rights the
// test runs with. The program folder's message also advises running as Administrator; the data
// folder's does not.
TEST_F(InstallTest, FolderErrors) {
  WriteText(d.path() / "file", "x");
  auto o = opts();
  o.InstallDir = d.str("file/sub");
  auto r = PerformInstall(sys, payload, lines.fn(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("не удалось создать " + o.InstallDir + " (запустите от имени Администратора): "))
      << r.error().Text();

  o = opts();
  o.DataDir = d.str("file/data");
  r = PerformInstall(sys, payload, lines.fn(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("не удалось создать папку данных " + o.DataDir + ": ")) << r.error().Text();
}

TEST_F(InstallTest, ServiceFailureStopsTheInstall) {
  sys.failService = true;
  auto r = PerformInstall(sys, payload, lines.fn(), opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ошибка установки службы Windows: служба создана, но не запустилась: отказано");
  // The service request being the last call proves that no firewall, shortcut or registry step
  // followed the failure.
  EXPECT_EQ(sys.calls.back().substr(0, 8), "service ");
}

TEST_F(InstallTest, ShortcutFailureIsAWarningRegistryFailureStops) {
  sys.failShortcuts = true;
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), opts()).has_value());
  EXPECT_NE(std::find(lines.v.begin(), lines.v.end(),
                      "    Предупреждение при создании ярлыков: exit status 1 (нет PowerShell)"),
            lines.v.end());
  // Shortcuts are still failing in this second run, so reaching the registry error also shows that
  // the shortcut warning did not end the install.
  sys.failRegistry = true;
  auto r = PerformInstall(sys, payload, lines.fn(), opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ошибка записи реестра Uninstall: Access is denied.");
}

// Installing over existing data merges with its config.json: an empty PIN means "keep the stored
// one", while the port is taken from the new options. The stored PIN must stay identical, not
// merely still verify.
TEST_F(InstallTest, UpdateKeepsTheConfiguration) {
  auto o = opts();
  o.AccessPIN = "1111";
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  auto first = storage::DecodeConfig(ReadText(fs::path(o.DataDir) / "config.json"));
  ASSERT_TRUE(first.has_value());
  o.AccessPIN.clear();
  o.Port = 8800;
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  auto second = storage::DecodeConfig(ReadText(fs::path(o.DataDir) / "config.json"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AccessPIN, first->AccessPIN);
  EXPECT_EQ(second->ListenAddr, "0.0.0.0:8800");
}

// Shares the whole fixture and adds only a separate suite name, so uninstall tests can install
// first with the same folders.
class UninstallTest : public InstallTest {};

TEST_F(UninstallTest, LinesAndSteps) {
  auto o = opts();
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  // The install has recorded its own calls and lines, which would otherwise precede the ones
  // compared below.
  sys.calls.clear();
  lines.v.clear();
  auto r = PerformUninstall(sys, lines.fn(), {o.InstallDir, o.DataDir, false});
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> want{
      "1/5 Остановка и удаление службы Windows TolvaneHub...",
      "2/5 Удаление правил Брандмауэра Windows...",
      "3/5 Удаление общих ярлыков из меню «Пуск» и Рабочего стола...",
      "4/5 Удаление записи из «Приложения и возможности»...",
      "5/5 Удаление файлов программы...",
      "Tolvane Hub успешно удалён из системы.",
  };
  EXPECT_EQ(lines.v, want);
  // The service and hub processes are stopped first, and folder cleanup is requested last, after
  // the firewall rules, shortcuts and registry entry are gone.
  std::vector<std::string> calls{"stopService",     "endHubs " + o.InstallDir, "sleep 400",
                                 "removeFirewall",  "removeShortcuts",         "deleteEntry",
                                 "cleanup " + o.InstallDir};
  EXPECT_EQ(sys.calls, calls);
  EXPECT_FALSE(fs::exists(fs::path(o.InstallDir) / "tolvane-hub.exe"));
  // Data deletion off: the data and its config.json survive.
  EXPECT_TRUE(fs::exists(fs::path(o.DataDir) / "config.json"));
}

TEST_F(UninstallTest, PurgeDeletesTheDataFolder) {
  auto o = opts();
  ASSERT_TRUE(PerformInstall(sys, payload, lines.fn(), o).has_value());
  // A nested document makes sure that purging removes the folder with its contents, not just the
  // top-level files.
  WriteText(fs::path(o.DataDir) / "docs" / "doc_1" / "meta.json", "{}");
  lines.v.clear();
  ASSERT_TRUE(PerformUninstall(sys, lines.fn(), {o.InstallDir, o.DataDir, true}).has_value());
  EXPECT_FALSE(fs::exists(o.DataDir));
  // Index 5 places the purge line between the 5/5 step and the closing line.
  EXPECT_EQ(lines.v[5], "    Удаление общих сканов и настроек: " + o.DataDir);
  EXPECT_EQ(lines.v.back(), "Tolvane Hub успешно удалён из системы.");
}

// A mistaken data folder must cost the user nothing: the purge is skipped, yet the uninstall still
// reports success. The check also refuses a root and an empty path, and accepts a folder that does
// not exist, where there is nothing to lose.
TEST_F(UninstallTest, PurgeRefusesAFolderThatIsNotTheHubs) {
  fs::create_directories(d.path() / "Users" / "bob");
  WriteText(d.path() / "Users" / "bob" / "thesis.docx", "precious");
  ASSERT_TRUE(PerformUninstall(sys, lines.fn(), {"", d.str("Users"), true}).has_value());
  EXPECT_TRUE(fs::exists(d.path() / "Users" / "bob" / "thesis.docx"));
  EXPECT_FALSE(DataDirSafeToPurge("/"));
  EXPECT_FALSE(DataDirSafeToPurge(""));
  EXPECT_TRUE(DataDirSafeToPurge(d.str("does-not-exist")));
}

// Empty folders are filled from the registration when there is one. Once that is reset, the second
// run falls back to the system default.
TEST_F(UninstallTest, FoldersFromTheRegistrationThenDefaults) {
  sys.installed = {true, d.str("Custom/Hub"), "1.3.4", d.str("CustomData")};
  ASSERT_TRUE(PerformUninstall(sys, lines.fn(), {}).has_value());
  EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "cleanup " + d.str("Custom/Hub")), sys.calls.end());
  sys.installed = {};
  sys.calls.clear();
  ASSERT_TRUE(PerformUninstall(sys, lines.fn(), {}).has_value());
  EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "cleanup " + sys.DefaultInstallDir()), sys.calls.end());
}

TEST_F(UninstallTest, NothingInstalledStillSucceeds) {
  auto r = PerformUninstall(sys, lines.fn(), {d.str("nowhere"), d.str("nodata"), true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines.v.back(), "Tolvane Hub успешно удалён из системы.");
  // Seven lines are the six of a plain uninstall plus one more with purging requested, even though
  // the folders do not exist.
  EXPECT_EQ(lines.v.size(), 7u);
}

// An empty folder is replaced by the default before the launch request, while a given one is
// passed on unchanged even if it does not exist.
TEST_F(UninstallTest, LaunchUsesTheDefaultFolderWhenEmpty) {
  LaunchInstalledApp(sys, "");
  LaunchInstalledApp(sys, d.str("X"));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"launch " + sys.DefaultInstallDir(), "launch " + d.str("X")}));
}

}  // namespace
}  // namespace tolvane::installer
