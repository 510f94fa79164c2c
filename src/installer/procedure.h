#pragma once
// The install and uninstall procedures with their progress lines.

#include <cstdint>
#include <span>
#include <string>

#include "installer/options.h"
#include "installer/system.h"

namespace tolvane::installer {

InstallOptions DefaultInstallOptions(const InstallSystem& sys);

// payload: the gzip of the hub program.
Result<void> PerformInstall(InstallSystem& sys, std::span<const uint8_t> payload, const Progress& progress,
                            const InstallOptions& opts);
// Never fails: every step runs whatever happened before.
Result<void> PerformUninstall(InstallSystem& sys, const Progress& progress, const UninstallOptions& opts);
// Whether a data folder may be deleted with everything in it: not a root
// folder, and holding the hub's config.json or docs folder (or nothing).
bool DataDirSafeToPurge(const std::string& dataDir);

// The installed hub started from installDir (default folder when empty).
void LaunchInstalledApp(InstallSystem& sys, const std::string& installDir);

}  // namespace tolvane::installer
