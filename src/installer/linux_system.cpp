/*
 * Installs and removes the hub on Linux: a systemd unit, a service account, firewall rules, menu
 * and desktop launchers, and a JSON manifest that records the installation. File paths get a root
 * prefix, while system tools are run by name, and their failures either stop the step or become
 * warnings. The manifest links separate runs: detection and shortcut removal read it, so shortcuts
 * must be removed before the manifest is deleted. Within one installation, the account must exist
 * before the service starts, and shortcuts must be created before the manifest is written, because
 * it stores the desktop launcher's path.
 */
#include "installer/linux_system.h"

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/strings.h"
#include "installer/paths.h"
#include "installer/payload.h"
#include "installer/texts.h"
#include "model/version.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tolvane::installer {

// Makes one word of a unit file's command line. Percent signs and dollars are doubled because
// systemd would expand them as specifiers and variables. For example, /opt/a b%1 becomes "/opt/a
// b%%1", quotes included.
std::string SystemdQuote(const std::string& word) {
  std::string esc;
  // An empty word needs quotes, or it would vanish from the line.
  bool quote = word.empty();
  for (char c : word) {
    if (c == '%') {
      esc += "%%";
    } else if (c == '$') {
      esc += "$$";
    } else if (c == '"' || c == '\\') {
      esc += '\\';
      esc += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\t' || c == '\'' || c == ';') quote = true;
      esc += c;
    }
  }
  return quote ? "\"" + esc + "\"" : esc;
}

// Works in two passes, quoting for Exec and then escaping for the file. For example, /opt/a$b
// becomes "/opt/a\$b" in the first pass and "/opt/a\\$b" in the second.
std::string DesktopExecQuote(const std::string& word) {
  // Exec rules: reserved characters need the word in double quotes, and
  // inside them ", `, $ and \ take a backslash; % is doubled. The value is
  // then escaped once more as a desktop-file string (\ doubled).
  std::string inner;
  bool quote = word.empty();
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      inner += '\\';
      quote = true;
    } else if (std::string_view(" \t\n'><~|&;*?#()").find(c) != std::string_view::npos) {
      quote = true;
    }
    // A single % would start a field code such as %f. It does not call for quotes by itself.
    if (c == '%') inner += '%';
    inner += c;
  }
  std::string w = quote ? "\"" + inner + "\"" : inner;
  std::string out;
  for (char c : w) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

namespace {

// For plain values such as Name and Path. A raw newline would end the value and let the rest be
// read as another key.
std::string desktopString(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// itself cannot loop. The placeholder must not be empty.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string FillUnitTemplate(const std::string& tmpl, const std::string& hubPath, const std::string& dataDir,
                             int port) {
  std::string s = tmpl;
  s = replaceAll(s, "@HUB_PROGRAM@", SystemdQuote(hubPath));
  s = replaceAll(s, "@DATA_DIR@", SystemdQuote(dataDir));
  s = replaceAll(s, "@LISTEN@", fmt::format("0.0.0.0:{}", port));
  s = replaceAll(s, "@USER@", kServiceUser);
  s = replaceAll(s, "@GROUP@", kSharedGroup);
  return s;
}

namespace {

// An empty file still counts as read; false means that it could not be opened or that reading
// broke off.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes through a fresh temporary file (never one that is already there,
// never through a link: some folders, the user's desktop among them, are
// not root's own), then renames it into place.
Result<void> writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Failf("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message());
  // The temporary file sits next to its target, so the rename stays within one file system and
  // readers see either the old or the new content, never half of it.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if something has appeared under the name since the unlink. The file
  // stays private to its owner until fchmod sets the final mode, which the umask does not affect.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    // A signal before any byte was written is no failure. Short writes are handled by advancing
    // the offset.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Failf("write {}: {}", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(w);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Failf("write {}: {}", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, std::strerror(e));
  }
  return {};
}

// Gives the first executable match, or an empty string. Empty PATH elements, which a shell takes
// as the current folder, are skipped.
std::string findOnPath(const std::string& name) {
  for (auto& dir : Split(platform::GetEnv("PATH"), ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Names in a passwd or group file (first field of each line).
bool hasEntry(const std::string& file, const std::string& name) {
  std::string text;
  // An unreadable file counts as having no entry, so the caller goes on to try creating the
  // account or group.
  if (!readFile(file, text)) return false;
  for (auto& line : Split(text, '\n')) {
    auto colon = line.find(':');
    // Compares the whole first field, so looking for lp does not match a line for lpadmin.
    if (colon != std::string::npos && line.substr(0, colon) == name) return true;
  }
  return false;
}

// A passwd entry's home folder.
std::string homeOf(const std::string& passwdFile, const std::string& user) {
  std::string text;
  if (!readFile(passwdFile, text)) return "";
  for (auto& line : Split(text, '\n')) {
    auto f = Split(line, ':');
    // Fields are name, password, uid, gid, comment, home and shell, which puts the home folder at
    // index 5.
    if (f.size() >= 6 && f[0] == user) return f[5];
  }
  return "";
}

// Carries two pieces of state: the root prefix, and the desktop launcher's path that
// CreateShortcuts leaves for RegisterUninstallEntry.
class LinuxSystem final : public InstallSystem {
 public:
  // Trailing slashes go because the paths added later begin with one: /mnt/x/ becomes /mnt/x, and
  // a lone / becomes empty.
  explicit LinuxSystem(std::string root) : root_(std::move(root)) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
  }

  std::string HubFileName() const override { return "tolvane-hub"; }
  std::string UninstallerFileName() const override { return "tolvane-hub-uninstall"; }
  std::string DefaultInstallDir() const override { return r("/opt/tolvane-hub"); }
  std::string DefaultDataDir() const override { return r("/var/lib/tolvane-hub"); }

  // The manifest alone decides. If it is missing or not a JSON object, Installed keeps its
  // default; an absent or non-string key only leaves that field empty.
  InstalledInfo DetectInstalled() const override {
    InstalledInfo info;
    std::string text;
    json j;
    if (!readFile(manifestPath(), text) || !ParseJSON(text, j) || !j.is_object()) return info;
    info.Installed = true;
    auto text_of = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    info.InstallDir = text_of("InstallLocation");
    info.Version = text_of("DisplayVersion");
    info.DataDir = text_of("TolvaneDataDir");
    return info;
  }

  std::string SelfPath() const override { return platform::ExecutablePath(); }

  // The unit is stopped and disabled while its file still exists, since systemctl needs it, and
  // the reload afterwards makes systemd forget it. Failures of these commands are ignored, as the
  // service may not be running or enabled.
  void StopAndDeleteServiceIfExists(const Progress& progress) override {
    std::error_code ec;
    if (!fs::exists(unitPath(), ec)) return;
    (void)run("systemctl", {"stop", kUnitName}, std::chrono::seconds(15));
    (void)run("systemctl", {"disable", kUnitName});
    bool removed = fs::remove(unitPath(), ec);
    (void)run("systemctl", {"daemon-reload"});
    if (removed) progress("    Предыдущая служба TolvaneHub остановлена и удалена.");
    Sleep(std::chrono::milliseconds(500));
  }

  // Only processes of the installed program file are ended: a hub run from
  // elsewhere (a build, another user's copy) is none of the installer's
  // business.
  void EndRunningHubs(const std::string& installDir) override {
    std::error_code cec;
    // Links in the path are resolved because the exe link in /proc shows the resolved path. The
    // file itself need not exist any more.
    const std::string target = fs::weakly_canonical(fs::path(installDir) / HubFileName(), cec).string();
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only folders named by digits are processes; this also guarantees that stol below gets a
      // number.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      std::string exe = fs::read_symlink(it->path() / "exe", lec).string();
      // The link cannot be read for kernel threads or for processes that have just ended.
      if (lec) continue;
      // The kernel adds this 10-character suffix once the program file has been unlinked or
      // replaced. Cutting it off lets a process of the old file still match.
      if (HasSuffix(exe, " (deleted)")) exe.resize(exe.size() - 10);
      if (exe == target) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
  }

  void GrantDataDirRights(const std::string& dataDir, const Progress& progress) override {
    // The group comes first, because useradd refuses an unknown --gid. Failures in this method are
    // reported as warnings or skipped, and the work goes on.
    if (!hasEntry(r("/etc/group"), kSharedGroup)) warn(progress, run("groupadd", {"--system", kSharedGroup}));
    if (!hasEntry(r("/etc/passwd"), kServiceUser)) {
      warn(progress, run("useradd", {"--system", "--gid", kSharedGroup, "--home-dir", dataDir, "--no-create-home",
                                     "--shell", "/usr/sbin/nologin", "--comment", "Tolvane Hub", kServiceUser}));
    }
    // Local scanners are reached through these groups where the system has
    // them.
    std::vector<std::string> extra;
    // usermod rejects the whole list if one group is unknown, so only groups found in the group
    // file are named. With both present the list is scanner,lp.
    for (const char* g : {"scanner", "lp"}) {
      if (hasEntry(r("/etc/group"), g)) extra.emplace_back(g);
    }
    if (!extra.empty()) {
      std::string list = extra[0];
      for (size_t i = 1; i < extra.size(); i++) list += "," + extra[i];
      warn(progress, run("usermod", {"--append", "--groups", list, kServiceUser}));
    }
    warn(progress, run("chown", {"-R", std::string(kServiceUser) + ":" + kSharedGroup, dataDir}));
    // Folders: owner and group may write, setgid so new files keep the
    // group; files: the group may write what the owner may. The folder
    // belongs to the service's user by now, so nothing in it is followed
    // through a link: each entry is opened without following and changed
    // through its descriptor.
    auto fix = [](const fs::path& p, bool dir) {
      // O_NONBLOCK keeps the open from hanging on a named pipe, and O_DIRECTORY makes it fail if
      // the folder has been swapped for something else.
      int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (dir ? O_DIRECTORY : 0));
      if (fd < 0) return;
      struct stat st {};
      // The type is checked again on the open descriptor, since the entry may have changed after
      // the walk looked at it.
      if (::fstat(fd, &st) == 0) {
        // Folders end up as rwxrwsr-x. A file of mode 0640 becomes 0660, while 0444 stays as it is
        // because its owner may not write either.
        if (dir && S_ISDIR(st.st_mode)) {
          (void)::fchmod(fd, 02775);
        } else if (!dir && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)) {
          (void)::fchmod(fd, (st.st_mode & 07777) | S_IWGRP);
        }
      }
      ::close(fd);
    };
    std::error_code ec;
    // The walk below yields only what lies inside the folder, so the folder itself is done here.
    fix(dataDir, true);
    for (auto it = fs::recursive_directory_iterator(dataDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code sec;
      // Looks at the entry itself and not at a link's target, so links match neither branch below.
      auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) fix(it->path(), true);
      else if (fs::is_regular_file(st)) fix(it->path(), false);
    }
  }

  // The order matters: systemd has to reload before it knows the new unit, and only then can the
  // unit be enabled and started. The first failure ends the method, and what was done before it
  // stays in place.
  Result<void> InstallAndStartService(const std::string& hubPath, const std::string& dataDir, int port,
                                      const Progress& progress) override {
    if (auto w = writeFile(unitPath(), FillUnitTemplate(UnitTemplate(), hubPath, dataDir, port), fs::perms(0644));
        !w) {
      return w;
    }
    if (auto r = run("systemctl", {"daemon-reload"}); !r) return r;
    if (auto r = run("systemctl", {"enable", kUnitName}); !r) return r;
    // Starting gets 60 seconds instead of the default 30, and its error says that the service
    // exists but did not start.
    if (auto r = run("systemctl", {"start", kUnitName}, std::chrono::seconds(60)); !r) {
      return Fail(Wrap("служба создана, но не запустилась", r.error()));
    }
    progress(fmt::format("    Служба TolvaneHub запущена (порт {}, автозапуск при старте системы).", port));
    return {};
  }

  // Only one tool is set up: ufw wins if both are on the PATH. Problems here are reported but do
  // not fail the installation.
  void AddFirewallRules(int port, const Progress& progress) override {
    if (!findOnPath("ufw").empty()) {
      (void)run("ufw", {"delete", "allow", kPublisher});
      // The rule names the profile, so this file has to be in place before the allow command. The
      // old rule was dropped first, and its result is ignored because there may be none.
      if (auto w = writeFile(r("/etc/ufw/applications.d/tolvane-hub"), ufwProfile(port), fs::perms(0644)); !w) {
        progress("    Предупреждение: " + w.error().Text());
        return;
      }
      auto added = run("ufw", {"allow", kPublisher});
      warn(progress, added);
      if (added) progress(fmt::format("    ufw: разрешены TCP {} и UDP 3702 (профиль «{}»).", port, kPublisher));
      return;
    }
    if (!findOnPath("firewall-cmd").empty()) {
      (void)run("firewall-cmd", {"--permanent", "--remove-service=tolvane-hub"});
      // The first reload lets firewalld read this service file, so that the rule can name it. The
      // second brings the rule into the running firewall, since --permanent changes only the
      // stored configuration.
      if (auto w = writeFile(r("/etc/firewalld/services/tolvane-hub.xml"), firewalldService(port), fs::perms(0644));
          !w) {
        progress("    Предупреждение: " + w.error().Text());
        return;
      }
      (void)run("firewall-cmd", {"--reload"});
      auto added = run("firewall-cmd", {"--permanent", "--add-service=tolvane-hub"});
      warn(progress, added);
      (void)run("firewall-cmd", {"--reload"});
      if (added) progress(fmt::format("    firewalld: разрешены TCP {} и UDP 3702 (служба tolvane-hub).", port));
      return;
    }
    progress("    Инструмент брандмауэра (ufw или firewall-cmd) не найден — правила не добавлены.");
  }

  // Unlike adding, this handles both tools, whichever was used. Rules are deleted before the files
  // that define their names.
  void RemoveFirewallRules(const Progress&) override {
    std::error_code ec;
    if (!findOnPath("ufw").empty()) (void)run("ufw", {"delete", "allow", kPublisher});
    fs::remove(r("/etc/ufw/applications.d/tolvane-hub"), ec);
    if (!findOnPath("firewall-cmd").empty()) {
      (void)run("firewall-cmd", {"--permanent", "--remove-service=tolvane-hub"});
      fs::remove(r("/etc/firewalld/services/tolvane-hub.xml"), ec);
      (void)run("firewall-cmd", {"--reload"});
    }
    // Covers a machine where firewall-cmd is no longer on the PATH; removing an absent file does
    // nothing.
    fs::remove(r("/etc/firewalld/services/tolvane-hub.xml"), ec);
  }

  Result<void> CreateShortcuts(const std::string& installDir, const std::string& hubPath,
                               const std::string& uninstallerPath, bool desktop, const Progress& progress) override {
    const std::string hubEntry = launcher("Tolvane Hub", kHubShortcutDescription, DesktopExecQuote(hubPath), installDir);
    // The uninstaller needs root, and pkexec asks the desktop user for authorisation.
    const std::string unEntry = launcher("Удалить Tolvane Hub", kUninstallShortcutDescription,
                                         "pkexec " + DesktopExecQuote(uninstallerPath) + " --uninstall", installDir);
    if (auto w = writeFile(appsLauncher(), hubEntry, fs::perms(0644)); !w) return w;
    if (auto w = writeFile(appsUninstallLauncher(), unEntry, fs::perms(0644)); !w) return w;
    progress("    Ярлык в меню приложений: " + appsLauncher());
    // Cleared first so that the manifest does not record a path from an earlier call when no
    // desktop launcher is made this time.
    desktopLauncher_.clear();
    if (!desktop) return {};
    std::string user = platform::GetEnv("SUDO_USER");
    // Root and an unset SUDO_USER both give an empty home, which skips the desktop launcher
    // without failing the call.
    std::string home = user.empty() || user == "root" ? "" : homeOf(r("/etc/passwd"), user);
    if (home.empty()) {
      progress("    Ярлык на Рабочем столе не создан: не найден пользователь, запустивший установку через sudo.");
      return {};
    }
    std::string deskDir = desktopDirOf(r(home));
    std::error_code ec;
    // Must be checked before writeFile, which creates missing folders. Only a folder made here is
    // handed to the user.
    bool made = !fs::exists(deskDir, ec);
    std::string path = deskDir + "/tolvane-hub.desktop";
    // The execute bit is set because some desktops start a launcher lying in the desktop folder
    // only when it has one.
    if (auto w = writeFile(path, hubEntry, fs::perms(0755)); !w) return w;
    // The user's own desktop keeps belonging to the user.
    // -h: a link put in place meanwhile is changed itself, not its target.
    if (made) (void)run("chown", {"-h", user + ":", deskDir});
    (void)run("chown", {"-h", user + ":", path});
    desktopLauncher_ = path;
    progress("    Ярлык на Рабочем столе: " + path);
    return {};
  }

  // The desktop launcher's place is known only from the manifest, so this must run before
  // DeleteUninstallEntry.
  void RemoveShortcuts() override {
    std::error_code ec;
    fs::remove(appsLauncher(), ec);
    fs::remove(appsUninstallLauncher(), ec);
    std::string text;
    json j;
    if (readFile(manifestPath(), text) && ParseJSON(text, j) && j.is_object()) {
      auto it = j.find("DesktopLauncher");
      // The suffix check limits which file a manifest value can delete. The empty string stored
      // when no desktop launcher was made fails it too.
      if (it != j.end() && it->is_string() && HasSuffix(it->get<std::string>(), "/tolvane-hub.desktop")) {
        fs::remove(it->get<std::string>(), ec);
      }
    }
  }

  // Reads desktopLauncher_, so it belongs after CreateShortcuts; otherwise the launcher would not
  // be found at removal.
  Result<void> RegisterUninstallEntry(const UninstallEntry& e) override {
    ojson j = ojson::object();
    for (auto& v : UninstallEntryValues(e.HubPath, e.UninstallerPath, e.HubSize, e.InstallDir, e.DataDir,
                                        model::Display())) {
      // A value holds either a string or a 32-bit number; std::get would throw for anything else.
      if (auto* s = std::get_if<std::string>(&v.Value)) j[v.Name] = *s;
      else j[v.Name] = std::get<uint32_t>(v.Value);
    }
    j["Port"] = e.Port;
    j["ServiceUnit"] = unitPath();
    j["DesktopLauncher"] = desktopLauncher_;
    return writeFile(manifestPath(), DumpIndented(j) + "\n", fs::perms(0644));
  }

  void DeleteUninstallEntry() override {
    std::error_code ec;
    fs::remove(manifestPath(), ec);
    fs::remove(fs::path(manifestPath()).parent_path(), ec);  // only when empty
  }

  void ScheduleSelfCleanup(const std::string& installDir, const Progress& progress) override {
    if (installDir.empty()) return;
    // A running program file can be unlinked here, so the folder goes at
    // once, but only when nothing but the installer's files is left in it.
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(installDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // If the folder could not be listed in full, its content is unknown and nothing is deleted.
    if (ec) return;
    if (!OnlyInstallerFiles(names, HubFileName(), UninstallerFileName())) {
      // With foreign files present, only the uninstaller is deleted here and the rest of the
      // folder is left alone.
      fs::remove(fs::path(installDir) / UninstallerFileName(), ec);
      progress("    Папка установки содержит другие файлы и оставлена на месте: " + installDir);
      return;
    }
    fs::remove_all(installDir, ec);
  }

  void LaunchInstalledApp(const std::string& installDir) override {
    const std::string hub = (fs::path(installDir) / HubFileName()).string();
    // The desktop hub runs as the user who started the installer through
    // sudo, never as root.
    std::string user = platform::GetEnv("SUDO_USER");
    // Only root may switch accounts with runuser, hence the check of the effective user. In the
    // other cases the hub starts under the current account.
    if (::geteuid() == 0 && !user.empty() && user != "root") {
      (void)platform::StartDetached("runuser", {"-u", user, "--", hub});
      return;
    }
    (void)platform::StartDetached(hub, {});
  }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // Plain joining, so the path must begin with a slash. With an empty root the real system paths
  // result.
  std::string r(const std::string& p) const { return root_ + p; }
  std::string unitPath() const { return r("/etc/systemd/system/") + kUnitName; }
  std::string manifestPath() const { return r("/etc/tolvane-hub/uninstall.json"); }
  std::string appsLauncher() const { return r("/usr/share/applications/tolvane-hub.desktop"); }
  std::string appsUninstallLauncher() const { return r("/usr/share/applications/tolvane-hub-uninstall.desktop"); }

  // The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else
  // ~/Desktop.
  static std::string desktopDirOf(const std::string& home) {
    std::string text;
    if (readFile(home + "/.config/user-dirs.dirs", text)) {
      for (auto& raw : Split(text, '\n')) {
        std::string line = TrimSpace(raw);
        if (!HasPrefix(line, "XDG_DESKTOP_DIR=")) continue;
        // 16 is the length of XDG_DESKTOP_DIR= including the equals sign.
        std::string v = line.substr(16);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Drops the five characters of $HOME and keeps the slash, so $HOME/Desk becomes the home
        // folder plus /Desk.
        if (HasPrefix(v, "$HOME/")) return home + v.substr(5);
        // Other values must be absolute and free of two dots in a row. A rejected line is passed
        // over, and without a usable one the default below applies.
        if (v.find("..") == std::string::npos && !v.empty() && v.front() == '/') return v;
      }
    }
    return home + "/Desktop";
  }

  // The exec text is inserted as it stands, so the caller must already have passed its paths
  // through DesktopExecQuote; the other values are escaped here.
  static std::string launcher(const std::string& name, const std::string& comment, const std::string& exec,
                              const std::string& dir) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + desktopString(name) +
           "\nComment=" + desktopString(comment) + "\nExec=" + exec + "\nPath=" + desktopString(dir) +
           "\nIcon=scanner\nTerminal=false\nCategories=Office;Scanning;\n";
  }

  // The section name must equal the one used in the ufw allow and delete commands. Port 8080 gives
  // 8080/tcp|3702/udp.
  static std::string ufwProfile(int port) {
    return fmt::format(
        "[{}]\ntitle=Tolvane Hub\ndescription=Общая очередь сканирования: HTTP и WSD Discovery\n"
        "ports={}/tcp|3702/udp\n",
        kPublisher, port);
  }

  // firewalld takes the service's name from the file name, tolvane-hub.xml, and not from the short
  // element.
  static std::string firewalldService(int port) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>Tolvane Hub</short>\n"
        "  <description>Общая очередь сканирования: HTTP и WSD Discovery</description>\n"
        "  <port protocol=\"tcp\" port=\"{}\"/>\n  <port protocol=\"udp\" port=\"3702\"/>\n</service>\n",
        port);
  }

  // Runs a system tool; a start failure or a non-zero exit is an error
  // carrying its output.
  static Result<void> run(const std::string& prog, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    platform::RunOptions o;
    o.Timeout = timeout;
    auto res = platform::RunHidden(prog, args, o);
    // The joined line serves error messages only; the tool itself receives its arguments as a
    // list, so spaces in a path need no quoting.
    std::string cmd = prog;
    for (auto& a : args) cmd += " " + a;
    if (!res) return Fail(Wrap(cmd, res.error()));
    if (res->ExitCode != 0) {
      std::string out = TrimSpace(res->Output);
      return Failf("{}: код выхода {}{}{}", cmd, res->ExitCode, out.empty() ? "" : ": ", out);
    }
    return {};
  }

  // Turns a failed step into a progress line so that the caller can go on; success prints nothing.
  static void warn(const Progress& progress, const Result<void>& r) {
    if (!r) progress("    Предупреждение: " + r.error().Text());
  }

  std::string root_;
  std::string desktopLauncher_;
};

}  // namespace

std::unique_ptr<InstallSystem> NewLinuxSystem(std::string root) { return std::make_unique<LinuxSystem>(std::move(root)); }

#ifndef _WIN32
// An empty variable means the real system paths; a folder name moves the files below that folder.
std::unique_ptr<InstallSystem> NewNativeSystem() { return NewLinuxSystem(platform::GetEnv("TOLVANE_INSTALL_ROOT")); }
#endif

}  // namespace tolvane::installer
