/*
 * Runs the install in seven steps and the uninstall in five, with system-specific work left to an
 * InstallSystem and progress lines sent to the caller's callback. Both stop the service and
 * running hubs before they touch program files. An install ends with an error when a folder, the
 * unpacking, the service or the uninstall entry fails, and the steps already done stay in place;
 * trouble with the uninstaller copy or the shortcuts is only reported. An uninstall carries on to
 * its end.
 */
#include "base/paths.h"
#include "installer/procedure.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "installer/paths.h"
#include "installer/payload.h"
#include "installer/seed.h"
#include "model/version.h"

namespace fs = std::filesystem;

namespace tolvane::installer {

bool DataDirSafeToPurge(const std::string& dataDir) {
  fs::path p = PathFromUTF8(dataDir);
  std::error_code ec;
  // Refuses an empty path and bare roots such as "/" or "C:\".
  if (p.empty() || !p.has_relative_path() || p.relative_path().empty()) return false;
  // Resolves links and "..", so that "/var/.." is recognised as the root although its text has
  // more parts.
  if (fs::weakly_canonical(p, ec) == fs::weakly_canonical(p.root_path(), ec)) return false;
  // A missing folder holds nothing to lose, so it passes.
  if (!fs::exists(p, ec)) return true;
  if (fs::exists(p / "config.json", ec) || fs::exists(p / "docs", ec)) return true;
  // When the folder cannot be read, is_empty gives false and the folder is kept.
  return fs::is_empty(p, ec);
}

// A plain InstallOptions has every switch off, so the usual choices are turned on here. The PINs
// stay empty.
InstallOptions DefaultInstallOptions(const InstallSystem& sys) {
  InstallOptions o;
  o.InstallDir = sys.DefaultInstallDir();
  o.DataDir = sys.DefaultDataDir();
  o.Port = kDefaultPort;
  o.InstallService = o.AddFirewall = o.DesktopShortcut = o.LaunchAfter = true;
  return o;
}

Result<void> PerformInstall(InstallSystem& sys, std::span<const uint8_t> payload, const Progress& progress,
                            const InstallOptions& opts) {
  // Settled once, so the seed, the service, the firewall and the uninstall entry all get the same
  // port; 0 or 70000 becomes 8787.
  const int port = EffectivePort(opts.Port);
  std::string installDir = TrimSpace(opts.InstallDir);
  std::string dataDir = TrimSpace(opts.DataDir);
  if (installDir.empty()) installDir = sys.DefaultInstallDir();
  if (dataDir.empty()) dataDir = sys.DefaultDataDir();
  const std::string hubName = sys.HubFileName();

  progress("1/7 Проверка и остановка предыдущей службы TolvaneHub...");
  // Has to come before the unpacking, since Windows does not let the file of a running program be
  // overwritten. The pause gives stopped processes time to let go.
  sys.StopAndDeleteServiceIfExists(progress);
  sys.EndRunningHubs(installDir);
  sys.Sleep(std::chrono::milliseconds(400));

  progress("2/7 Распаковка файлов в " + installDir + "...");
  std::error_code ec;
  fs::create_directories(PathFromUTF8(installDir), ec);
  if (ec || !fs::is_directory(PathFromUTF8(installDir))) {
    // ec has no text when the path exists without an error but is no folder.
    std::string why = ec ? ec.message() : "not a directory";
    return Failf("не удалось создать {} (запустите от имени Администратора): {}", installDir, why);
  }
  const std::string hubPath = JoinPath(installDir, hubName);
  auto written = ExtractEmbeddedHubExe(payload, hubPath);
  if (!written) return Fail(Wrap(fmt::format("ошибка распаковки {}", hubName), written.error()));
  // The count is the unpacked size in bytes: 15728640 is shown as 15.00.
  progress(fmt::format("    Установлен {} ({:.2f} МБ)", hubName, static_cast<double>(*written) / 1048576.0));

  const std::string uninstPath = JoinPath(installDir, sys.UninstallerFileName());
  // When the installed uninstaller is itself the running program, copying would truncate the very
  // file being read, so the copy is skipped.
  if (std::string self = sys.SelfPath(); !self.empty() && !SamePathText(self, uninstPath)) {
    if (auto c = CopyFile(self, uninstPath); !c) {
      progress("    Предупреждение: не удалось скопировать деинсталлятор: " + c.error().Text());
    }
  }

  progress("3/7 Настройка общей папки данных для всех пользователей: " + dataDir);
  fs::create_directories(PathFromUTF8(dataDir), ec);
  if (ec || !fs::is_directory(PathFromUTF8(dataDir))) {
    std::string why = ec ? ec.message() : "not a directory";
    return Failf("не удалось создать папку данных {}: {}", dataDir, why);
  }
  // The seed comes first so that the rights below cover the new file too.
  SeedHubConfig(dataDir, port, opts.AccessPIN, opts.AdminPIN);
  sys.GrantDataDirRights(dataDir, progress);

  if (opts.InstallService) {
    progress("4/7 Регистрация и запуск системной Службы Windows (TolvaneHub)...");
    // Comes after the seed and the rights, so that the service starts on a prepared data folder.
    if (auto r = sys.InstallAndStartService(hubPath, dataDir, port, progress); !r) {
      return Fail(Wrap("ошибка установки службы Windows", r.error()));
    }
  } else {
    progress("4/7 Установка Службы Windows пропущена по выбору пользователя.");
  }

  if (opts.AddFirewall) {
    progress(fmt::format("5/7 Настройка Брандмауэра Windows (TCP {} + UDP 3702 WSD)...", port));
    sys.AddFirewallRules(port, progress);
  } else {
    progress("5/7 Настройка Брандмауэра пропущена.");
  }

  progress("6/7 Создание общих ярлыков в меню «Пуск» и на Рабочем столе (для всех пользователей)...");
  if (auto r = sys.CreateShortcuts(installDir, hubPath, uninstPath, opts.DesktopShortcut, progress); !r) {
    progress("    Предупреждение при создании ярлыков: " + r.error().Text());
  }

  progress("7/7 Регистрация в «Приложения и возможности» Windows (HKLM)...");
  // Holds the trimmed folders and the settled port, not the raw options. Being written last, it is
  // not reached by an install that failed on the way.
  UninstallEntry entry{hubPath, uninstPath, *written, installDir, dataDir, port};
  if (auto r = sys.RegisterUninstallEntry(entry); !r) {
    return Fail(Wrap("ошибка записи реестра Uninstall", r.error()));
  }

  progress("Установка Tolvane Hub " + model::Display() + " успешно завершена!");
  return {};
}

Result<void> PerformUninstall(InstallSystem& sys, const Progress& progress, const UninstallOptions& opts) {
  // Must be read before step 4 deletes the entry. For each folder the caller's choice comes first,
  // then the registered one, then the default.
  InstalledInfo info = sys.DetectInstalled();
  std::string installDir = TrimSpace(opts.InstallDir);
  std::string dataDir = TrimSpace(opts.DataDir);
  if (installDir.empty()) installDir = info.InstallDir;
  if (installDir.empty()) installDir = sys.DefaultInstallDir();
  if (dataDir.empty()) dataDir = info.DataDir;
  if (dataDir.empty()) dataDir = sys.DefaultDataDir();

  progress("1/5 Остановка и удаление службы Windows TolvaneHub...");
  sys.StopAndDeleteServiceIfExists(progress);
  sys.EndRunningHubs(installDir);
  sys.Sleep(std::chrono::milliseconds(400));

  progress("2/5 Удаление правил Брандмауэра Windows...");
  sys.RemoveFirewallRules(progress);

  progress("3/5 Удаление общих ярлыков из меню «Пуск» и Рабочего стола...");
  sys.RemoveShortcuts();

  progress("4/5 Удаление записи из «Приложения и возможности»...");
  sys.DeleteUninstallEntry();

  progress("5/5 Удаление файлов программы...");
  std::error_code ec;
  // A hub that was just stopped may hold its program file a moment longer.
  const fs::path hubFile = PathFromUTF8(JoinPath(installDir, sys.HubFileName()));
  // Tries up to 20 times with 250 ms between, about 5 seconds in all. A file that is already gone
  // is no error and ends the loop at once; a file still held after that does not stop the
  // uninstall.
  for (int i = 0; i < 20; i++) {
    fs::remove(hubFile, ec);
    if (!ec || !fs::exists(hubFile)) break;
    sys.Sleep(std::chrono::milliseconds(250));
  }

  if (opts.PurgeData && !dataDir.empty()) {
    progress("    Удаление общих сканов и настроек: " + dataDir);
    // remove_all deletes everything below the path, and the path may come straight from the
    // command line or a request, so it is tested first. A refusal is only a progress line, and the
    // uninstall still succeeds.
    if (DataDirSafeToPurge(dataDir)) {
      fs::remove_all(PathFromUTF8(dataDir), ec);
    } else {
      progress("    Папка не похожа на папку данных Tolvane Hub и оставлена на месте: " + dataDir);
    }
  }

  // Only the hub's program file has been removed from installDir so far; the folder is handed on
  // here as the last step.
  sys.ScheduleSelfCleanup(installDir, progress);
  progress("Tolvane Hub успешно удалён из системы.");
  return {};
}

void LaunchInstalledApp(InstallSystem& sys, const std::string& installDir) {
  // Trims and falls back as PerformInstall does, so a blank folder leads to the same place in
  // both.
  std::string dir = TrimSpace(installDir);
  if (dir.empty()) dir = sys.DefaultInstallDir();
  sys.LaunchInstalledApp(dir);
}

}  // namespace tolvane::installer
