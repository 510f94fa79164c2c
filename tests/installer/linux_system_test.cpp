// The Linux layer against a scratch root: every system path lies below it,
// and the system tools are recorders first (and alone) on PATH.
#include "installer/linux_system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/strings.h"
#include "installer/procedure.h"
#include "storage/store.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace tolvane::installer {
namespace {

using namespace std::chrono_literals;
using testing::Gzip;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// Sets an environment variable for the lifetime of the object and puts the former state back
// afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, as the pointer from getenv may not survive the
    // change. A variable that was not set leaves old_ empty, and the destructor then unsets it
    // rather than leaving an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class LinuxLayerTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it. Members go in reverse order, so PATH
  // and SUDO_USER are restored before the scratch folder goes.
  ScratchDir scratch;
  fs::path root = scratch.path() / "root";
  fs::path bin = scratch.path() / "bin";
  fs::path log = scratch.path() / "calls.log";
  std::optional<EnvVar> path, sudo;
  std::unique_ptr<InstallSystem> sys;
  std::vector<std::string> lines;
  Progress progress = [this](const std::string& l) { lines.push_back(l); };
  // The procedure takes the hub compressed. This short script can be compared in full after
  // unpacking.
  std::vector<uint8_t> payload = Gzip("#!/bin/sh\necho hub\n");

  void SetUp() override {
    // alice is the user for whom the desktop shortcut is made. The lp and scanner groups exist and
    // the service's own user and group do not, so a first install has to create those two and can
    // join the former.
    WriteText(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
    WriteText(root / "etc/group", "root:x:0:\nlp:x:7:\nscanner:x:121:saned\nalice:x:1000:\n");
    fs::create_directories(bin);
    // No firewall tool is among these, so each test chooses one by adding its recorder. With PATH
    // reduced to this folder, a lookup by name cannot reach the real tools.
    for (const char* tool : {"systemctl", "useradd", "groupadd", "usermod", "chown", "runuser"}) recorder(tool);
    // emplace builds the object in place. Assigning a temporary would run its destructor and put
    // the old PATH back at once.
    path.emplace("PATH", bin.string());
    sudo.emplace("SUDO_USER", "alice");
    sys = NewLinuxSystem(root.string());
  }

  void recorder(const std::string& name) {
    // Logs the tool's name and then each argument in brackets, so an argument with a space reads
    // as one: "ufw [allow] [Tolvane Hub]". Only shell features are used, since PATH offers no
    // basename or the like. The call is logged before the fail file is looked up, so failing calls
    // are in the log too.
    WriteText(bin / name, "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                          "done; printf '\\n'; } >> '" +
                              log.string() + "'\n[ -f '" + (scratch.path() / ("fail-" + name)).string() +
                              "' ] && exit 1\nexit 0\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  // The recorder looks for this file on each run, so a failure can be switched on and off between
  // two installs without writing the script again.
  void failing(const std::string& name) { WriteText(scratch.path() / ("fail-" + name), ""); }

  std::vector<std::string> calls() {
    auto text = ReadText(log);
    std::vector<std::string> out;
    for (auto& l : Split(text, '\n')) {
      // The newline at the end of the log leaves an empty last piece, which is dropped.
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  void clearCalls() {
    // The next recorder creates the log again by appending to it. The progress lines are cleared
    // as well, so both records start from the same moment.
    fs::remove(log);
    lines.clear();
  }
  bool called(const std::string& c) {
    auto v = calls();
    return std::find(v.begin(), v.end(), c) != v.end();
  }

  InstallOptions opts() { return DefaultInstallOptions(*sys); }
  std::string R(const std::string& p) { return (root.string() + p); }
};

TEST_F(LinuxLayerTest, DefaultsLieBelowTheRoot) {
  EXPECT_EQ(sys->DefaultInstallDir(), R("/opt/tolvane-hub"));
  EXPECT_EQ(sys->DefaultDataDir(), R("/var/lib/tolvane-hub"));
  EXPECT_EQ(sys->HubFileName(), "tolvane-hub");
  EXPECT_EQ(sys->UninstallerFileName(), "tolvane-hub-uninstall");
  EXPECT_FALSE(sys->DetectInstalled().Installed);
}

TEST_F(LinuxLayerTest, FullInstallWithUfw) {
  recorder("ufw");
  auto o = opts();
  o.Port = 9000;
  o.AdminPIN = "4321";
  auto r = PerformInstall(*sys, payload, progress, o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // The whole list is compared, so a lost, added or reordered message fails the test. The size
  // reads 0.00 because the unpacked script has only about twenty bytes.
  std::vector<std::string> want{
      "1/7 Проверка и остановка предыдущей службы TolvaneHub...",
      "2/7 Распаковка файлов в " + R("/opt/tolvane-hub") + "...",
      "    Установлен tolvane-hub (0.00 МБ)",
      "3/7 Настройка общей папки данных для всех пользователей: " + R("/var/lib/tolvane-hub"),
      "4/7 Регистрация и запуск системной Службы Windows (TolvaneHub)...",
      "    Служба TolvaneHub запущена (порт 9000, автозапуск при старте системы).",
      "5/7 Настройка Брандмауэра Windows (TCP 9000 + UDP 3702 WSD)...",
      "    ufw: разрешены TCP 9000 и UDP 3702 (профиль «Tolvane Hub»).",
      "6/7 Создание общих ярлыков в меню «Пуск» и на Рабочем столе (для всех пользователей)...",
      "    Ярлык в меню приложений: " + R("/usr/share/applications/tolvane-hub.desktop"),
      "    Ярлык на Рабочем столе: " + R("/home/alice/Desktop/tolvane-hub.desktop"),
      "7/7 Регистрация в «Приложения и возможности» Windows (HKLM)...",
      "Установка Tolvane Hub v1.3.4 успешно завершена!",
  };
  EXPECT_EQ(lines, want);

  const std::string data = R("/var/lib/tolvane-hub");
  // Order matters here: the group has to exist before useradd names it with --gid, both before
  // chown uses them, and the unit has to be reloaded before it can be enabled and started. The -h
  // in the last two calls changes a link itself rather than its target.
  std::vector<std::string> wantCalls{
      "groupadd [--system] [tolvane]",
      "useradd [--system] [--gid] [tolvane] [--home-dir] [" + data +
          "] [--no-create-home] [--shell] [/usr/sbin/nologin] [--comment] [Tolvane Hub] [tolvane-hub]",
      "usermod [--append] [--groups] [scanner,lp] [tolvane-hub]",
      "chown [-R] [tolvane-hub:tolvane] [" + data + "]",
      "systemctl [daemon-reload]",
      "systemctl [enable] [tolvane-hub.service]",
      "systemctl [start] [tolvane-hub.service]",
      "ufw [delete] [allow] [Tolvane Hub]",
      "ufw [allow] [Tolvane Hub]",
      "chown [-h] [alice:] [" + R("/home/alice/Desktop") + "]",
      "chown [-h] [alice:] [" + R("/home/alice/Desktop/tolvane-hub.desktop") + "]",
  };
  // Equality with the full list also shows that a first install does not try to stop a service.
  EXPECT_EQ(calls(), wantCalls);

  // Program and uninstaller copy.
  EXPECT_EQ(ReadText(R("/opt/tolvane-hub/tolvane-hub")), "#!/bin/sh\necho hub\n");
  EXPECT_EQ(fs::status(R("/opt/tolvane-hub/tolvane-hub")).permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::exists(R("/opt/tolvane-hub/tolvane-hub-uninstall")));
  // Data folder: setgid, group-writable; config with a verifier.
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // 2775 has the setgid bit, which makes new files in the folder take its group, so members of
  // that group can go on sharing them.
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  auto cfg = storage::DecodeConfig(ReadText(data + "/config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ListenAddr, "0.0.0.0:9000");
  // The stored value is an Argon2id hash with its parameters, not the PIN "4321" that was passed
  // in.
  EXPECT_TRUE(HasPrefix(cfg->AdminPIN, "$argon2id$"));
  // The unit runs the hub as its own user.
  std::string unit = ReadText(R("/etc/systemd/system/tolvane-hub.service"));
  EXPECT_NE(unit.find("\nUser=tolvane-hub\n"), std::string::npos);
  EXPECT_NE(unit.find("\nGroup=tolvane\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=" + R("/opt/tolvane-hub/tolvane-hub") + " -service -data " + data +
                      " -listen 0.0.0.0:9000\n"),
            std::string::npos);
  // No '@' may be left in the unit once the template has been filled in.
  EXPECT_EQ(unit.find('@'), std::string::npos);
  // With this type systemd counts the start as done when the program reports that it is ready, not
  // when the process appears.
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  // Firewall profile, launchers, manifest.
  EXPECT_NE(ReadText(R("/etc/ufw/applications.d/tolvane-hub")).find("ports=9000/tcp|3702/udp"), std::string::npos);
  std::string app = ReadText(R("/usr/share/applications/tolvane-hub.desktop"));
  EXPECT_NE(app.find("\nExec=" + R("/opt/tolvane-hub/tolvane-hub") + "\n"), std::string::npos);
  EXPECT_NE(app.find("Comment=Tolvane Hub - Общая очередь сканирования"), std::string::npos);
  std::string un = ReadText(R("/usr/share/applications/tolvane-hub-uninstall.desktop"));
  EXPECT_NE(un.find("Name=Удалить Tolvane Hub"), std::string::npos);
  // The menu runs as an ordinary user, so pkexec is needed to ask for administrator rights.
  EXPECT_NE(un.find("Exec=pkexec " + R("/opt/tolvane-hub/tolvane-hub-uninstall") + " --uninstall"), std::string::npos);
  EXPECT_EQ(fs::status(R("/home/alice/Desktop/tolvane-hub.desktop")).permissions(), fs::perms(0755));

  // Reads back what the install has just written, which is how a later uninstall or upgrade learns
  // the folders and the version.
  auto info = sys->DetectInstalled();
  EXPECT_TRUE(info.Installed);
  EXPECT_EQ(info.InstallDir, R("/opt/tolvane-hub"));
  EXPECT_EQ(info.Version, "1.3.4");
  EXPECT_EQ(info.DataDir, data);
  json m = json::parse(ReadText(R("/etc/tolvane-hub/uninstall.json")));
  EXPECT_EQ(m["UninstallString"], "\"" + R("/opt/tolvane-hub/tolvane-hub-uninstall") + "\" --uninstall");
  EXPECT_EQ(m["EstimatedSize"], 512);
  EXPECT_EQ(m["Port"], 9000);
}

TEST_F(LinuxLayerTest, ExistingAccountsAreNotCreatedAgain) {
  // Replaces the account files from SetUp, so alice is gone as well, and the desktop shortcut is
  // switched off below.
  WriteText(root / "etc/passwd", "tolvane-hub:x:990:990::/var/lib/tolvane-hub:/usr/sbin/nologin\n");
  WriteText(root / "etc/group", "tolvane:x:990:\n");
  auto o = opts();
  o.DesktopShortcut = false;
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, o).has_value());
  // The log is searched for account tools as a whole: with user and group in place, not even the
  // group membership is touched.
  for (auto& c : calls()) {
    EXPECT_FALSE(HasPrefix(c, "useradd") || HasPrefix(c, "groupadd") || HasPrefix(c, "usermod")) << c;
  }
}

TEST_F(LinuxLayerTest, FirewalldAndNoFirewallTool) {
  auto o = opts();
  // Neither tool is on PATH yet; the install must still succeed and only report that no rules were
  // added.
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, o).has_value());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "    Инструмент брандмауэра (ufw или firewall-cmd) не найден — правила не добавлены."),
            lines.end());

  recorder("firewall-cmd");
  clearCalls();
  o.Port = 8800;
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, o).has_value());
  // Looks for single calls because this second install also logs the removal of the first service.
  // --permanent changes the saved configuration alone, and --reload then puts it into effect.
  EXPECT_TRUE(called("firewall-cmd [--permanent] [--add-service=tolvane-hub]"));
  EXPECT_TRUE(called("firewall-cmd [--reload]"));
  std::string svc = ReadText(R("/etc/firewalld/services/tolvane-hub.xml"));
  EXPECT_NE(svc.find("<port protocol=\"tcp\" port=\"8800\"/>"), std::string::npos);
  EXPECT_NE(svc.find("<port protocol=\"udp\" port=\"3702\"/>"), std::string::npos);
}

TEST_F(LinuxLayerTest, SecondInstallReplacesTheService) {
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  clearCalls();
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "    Предыдущая служба TolvaneHub остановлена и удалена.");
  auto c = calls();
  ASSERT_GE(c.size(), 3u);
  // The old service is stopped and disabled while its unit still exists, and systemd is reloaded
  // after that. The unit file found at the end is therefore a new one.
  EXPECT_EQ(c[0], "systemctl [stop] [tolvane-hub.service]");
  EXPECT_EQ(c[1], "systemctl [disable] [tolvane-hub.service]");
  EXPECT_EQ(c[2], "systemctl [daemon-reload]");
  EXPECT_TRUE(fs::exists(R("/etc/systemd/system/tolvane-hub.service")));
}

TEST_F(LinuxLayerTest, ServiceThatDoesNotStartStopsTheInstall) {
  // Each systemctl call now fails. Nothing was installed before, so there is no stop or disable
  // and the first failure is the daemon-reload.
  failing("systemctl");
  auto r = PerformInstall(*sys, payload, progress, opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(HasPrefix(r.error().Text(), "ошибка установки службы Windows: systemctl daemon-reload: код выхода 1"))
      << r.error().Text();
  fs::remove(scratch.path() / "fail-systemctl");
  // Only the start fails: the unit stays registered.
  WriteText(bin / "systemctl",
            "#!/bin/sh\n[ \"$1\" = start ] && { echo 'Job failed' >&2; exit 1; }\nexit 0\n");
  // The replacement script needs its execute bit again. It writes to stderr, and that text has to
  // reach the user after the command and the exit code.
  fs::permissions(bin / "systemctl", fs::perms(0755));
  r = PerformInstall(*sys, payload, progress, opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "ошибка установки службы Windows: служба создана, но не запустилась: systemctl start tolvane-hub.service: "
            "код выхода 1: Job failed");
  EXPECT_TRUE(fs::exists(R("/etc/systemd/system/tolvane-hub.service")));
}

TEST_F(LinuxLayerTest, UninstallRemovesEverythingAndKeepsDataUnlessPurged) {
  recorder("ufw");
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  clearCalls();
  // No folders are passed, so the uninstall has to work from what is recorded or from the
  // defaults.
  ASSERT_TRUE(PerformUninstall(*sys, progress, {}).has_value());
  std::vector<std::string> want{
      "1/5 Остановка и удаление службы Windows TolvaneHub...",
      "    Предыдущая служба TolvaneHub остановлена и удалена.",
      "2/5 Удаление правил Брандмауэра Windows...",
      "3/5 Удаление общих ярлыков из меню «Пуск» и Рабочего стола...",
      "4/5 Удаление записи из «Приложения и возможности»...",
      "5/5 Удаление файлов программы...",
      "Tolvane Hub успешно удалён из системы.",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(called("ufw [delete] [allow] [Tolvane Hub]"));
  EXPECT_TRUE(called("systemctl [stop] [tolvane-hub.service]"));
  for (const char* gone : {"/opt/tolvane-hub", "/etc/systemd/system/tolvane-hub.service", "/etc/tolvane-hub",
                           "/usr/share/applications/tolvane-hub.desktop",
                           "/usr/share/applications/tolvane-hub-uninstall.desktop",
                           "/home/alice/Desktop/tolvane-hub.desktop", "/etc/ufw/applications.d/tolvane-hub"}) {
    EXPECT_FALSE(fs::exists(R(gone))) << gone;
  }
  // The data folder holds the users' documents and settings, so a plain uninstall leaves it.
  EXPECT_TRUE(fs::exists(R("/var/lib/tolvane-hub/config.json")));
  EXPECT_FALSE(sys->DetectInstalled().Installed);

  // Installed once more because the first uninstall took everything but the data; the third option
  // then asks for the data to be removed too.
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  ASSERT_TRUE(PerformUninstall(*sys, progress, {"", "", true}).has_value());
  EXPECT_FALSE(fs::exists(R("/var/lib/tolvane-hub")));
}

TEST_F(LinuxLayerTest, UninstallFindsACustomFolderThroughTheManifest) {
  auto o = opts();
  // Not the default folder, so an uninstall that looked only there would leave this one behind.
  o.InstallDir = R("/srv/hub");
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, o).has_value());
  ASSERT_TRUE(PerformUninstall(*sys, progress, {}).has_value());
  EXPECT_FALSE(fs::exists(R("/srv/hub")));
}

TEST_F(LinuxLayerTest, ForeignFilesKeepTheInstallFolder) {
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  WriteText(R("/opt/tolvane-hub/notes.txt"), "mine");
  ASSERT_TRUE(PerformUninstall(*sys, progress, {}).has_value());
  // Uninstalling removes the two program files by name and must not clear the folder as a whole,
  // since a user may keep other things in it.
  EXPECT_TRUE(fs::exists(R("/opt/tolvane-hub/notes.txt")));
  EXPECT_FALSE(fs::exists(R("/opt/tolvane-hub/tolvane-hub")));
  EXPECT_FALSE(fs::exists(R("/opt/tolvane-hub/tolvane-hub-uninstall")));
}

TEST_F(LinuxLayerTest, NothingInstalledStillSucceeds) {
  ASSERT_TRUE(PerformUninstall(*sys, progress, {}).has_value());
  // Five step headings and the closing line, with no message about a stopped service. The empty
  // call list shows that not even systemctl is run.
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "Tolvane Hub успешно удалён из системы.");
  EXPECT_TRUE(calls().empty());
}

TEST_F(LinuxLayerTest, DesktopFolderFromUserDirsAndNoSudoUser) {
  // The $HOME in this file stands for alice's home from etc/passwd below the root, not the home of
  // the user running the test. The folder name also has a space and Cyrillic letters.
  WriteText(root / "home/alice/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  fs::create_directories(root / "home/alice/Рабочий стол");
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  EXPECT_TRUE(fs::exists(R("/home/alice/Рабочий стол/tolvane-hub.desktop")));
  // Only a desktop folder that the install creates is handed over to the user; one already there
  // keeps its owner.
  EXPECT_FALSE(called("chown [-h] [alice:] [" + R("/home/alice/Рабочий стол") + "]"));  // it was there already

  // reset() puts back whatever value the test process was started with, so the variable is then
  // unset as well to be sure that there is none.
  sudo.reset();
  ::unsetenv("SUDO_USER");
  lines.clear();
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "    Ярлык на Рабочем столе не создан: не найден пользователь, запустивший установку через sudo."),
            lines.end());
}

TEST_F(LinuxLayerTest, LinksInTheUsersDesktopAreNotFollowed) {
  fs::create_directories(root / "home/alice/Desktop");
  WriteText(scratch.path() / "victim", "precious");
  // The link has the launcher's name plus ".new" and points outside the root. Writing through it
  // would overwrite "precious".
  fs::create_symlink(scratch.path() / "victim", root / "home/alice/Desktop/tolvane-hub.desktop.new");
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  EXPECT_EQ(ReadText(scratch.path() / "victim"), "precious");
  // symlink_status looks at the entry itself; status would follow a link and report its target as
  // a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "home/alice/Desktop/tolvane-hub.desktop")));
}

TEST_F(LinuxLayerTest, DataFolderRightsDoNotFollowLinks) {
  const fs::path data = root / "var/lib/tolvane-hub";
  fs::create_directories(data / "docs" / "doc_1");
  WriteText(data / "docs" / "doc_1" / "meta.json", "{}");
  // Starts with rights other than those expected afterwards, so the check below shows a real
  // change from 0644 to 0664.
  fs::permissions(data / "docs" / "doc_1" / "meta.json", fs::perms(0644));
  fs::create_directories(scratch.path() / "outside");
  fs::permissions(scratch.path() / "outside", fs::perms(0700));
  WriteText(scratch.path() / "outside" / "secret", "x");
  fs::permissions(scratch.path() / "outside" / "secret", fs::perms(0600));
  // One link to a folder and one to a file, both inside the data folder, because a recursive walk
  // could go wrong on either: by descending into the first or by changing the target of the
  // second.
  fs::create_directory_symlink(scratch.path() / "outside", data / "docs" / "link");
  fs::create_symlink(scratch.path() / "outside" / "secret", data / "secret-link");
  ASSERT_TRUE(PerformInstall(*sys, payload, progress, opts()).has_value());
  EXPECT_EQ(fs::status(data / "docs" / "doc_1").permissions(), fs::perms(02775));
  EXPECT_EQ(fs::status(data / "docs" / "doc_1" / "meta.json").permissions(), fs::perms(0664));
  EXPECT_EQ(fs::status(scratch.path() / "outside").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(scratch.path() / "outside" / "secret").permissions(), fs::perms(0600));
}

TEST_F(LinuxLayerTest, EndsOnlyTheInstalledProgram) {
  const fs::path dir = root / "opt/tolvane-hub";
  fs::create_directories(dir);
  // Both processes run the same program code and differ only in where the file lies and what it is
  // called, so the one to end has to be told apart by that.
  fs::copy_file("/bin/sleep", dir / "tolvane-hub");
  pid_t installed = ::fork();
  if (installed == 0) {
    ::execl((dir / "tolvane-hub").c_str(), "tolvane-hub", "30", nullptr);
    ::_exit(127);
  }
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Until exec the child is still a copy of the test program and could not be recognised as the
  // installed hub.
  std::this_thread::sleep_for(200ms);  // both have exec'd
  sys->EndRunningHubs(dir.string());
  int status = 0;
  // Blocks until the process is gone. Had it not been killed, sleep would finish by itself after
  // 30 seconds and the signal check below would fail.
  ASSERT_EQ(::waitpid(installed, &status, 0), installed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(LinuxQuoting, SystemdWords) {
  // A word is quoted only if it has to be. A percent sign and a dollar sign are doubled because
  // systemd expands both, quotes and backslashes get a backslash, and an empty word becomes "" so
  // that the argument is not lost.
  EXPECT_EQ(SystemdQuote("/opt/tolvane-hub/tolvane-hub"), "/opt/tolvane-hub/tolvane-hub");
  EXPECT_EQ(SystemdQuote("/srv/My Hub/tolvane-hub"), "\"/srv/My Hub/tolvane-hub\"");
  EXPECT_EQ(SystemdQuote("/data/50%"), "/data/50%%");
  EXPECT_EQ(SystemdQuote("/data/$HOME"), "/data/$$HOME");
  EXPECT_EQ(SystemdQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(SystemdQuote(""), "\"\"");
  // Each path is quoted on its own, so a space in one does not split the ExecStart line.
  auto unit = FillUnitTemplate(UnitTemplate(), "/srv/My Hub/tolvane-hub", "/var/lib/x y", 9000);
  EXPECT_NE(unit.find("ExecStart=\"/srv/My Hub/tolvane-hub\" -service -data \"/var/lib/x y\" -listen 0.0.0.0:9000"),
            std::string::npos);
}

TEST(LinuxQuoting, DesktopExecWords) {
  EXPECT_EQ(DesktopExecQuote("/opt/tolvane-hub/tolvane-hub"), "/opt/tolvane-hub/tolvane-hub");
  EXPECT_EQ(DesktopExecQuote("/srv/My Hub/x"), "\"/srv/My Hub/x\"");
  // In an Exec line a percent sign starts a field code such as %f, so a literal one is doubled.
  EXPECT_EQ(DesktopExecQuote("/srv/100%"), "/srv/100%%");
  // A backslash takes one for Exec and each is doubled for the file.
  EXPECT_EQ(DesktopExecQuote("/a\\b"), "\"/a\\\\\\\\b\"");
  // A dollar sign takes one backslash for Exec, and that backslash is doubled for the file, which
  // gives two in front of it. systemd would want $$ instead, so the two functions cannot stand in
  // for each other.
  EXPECT_EQ(DesktopExecQuote("/a$b"), "\"/a\\\\$b\"");
}

}  // namespace
}  // namespace tolvane::installer
