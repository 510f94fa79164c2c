#pragma once
// The Linux layer: the program in /opt/tolvane-hub, the shared data folder
// /var/lib/tolvane-hub owned by the service's own system user and writable
// for the "tolvane" group (setgid), a systemd unit, the firewall through
// ufw or firewall-cmd when present, freedesktop launchers and a manifest
// file as the uninstall entry. Every system path lies below `root` (empty:
// the real system); tests give a scratch folder and put recorders for the
// external programs first on PATH.

#include <memory>
#include <string>

#include "installer/system.h"

namespace tolvane::installer {

inline constexpr const char* kServiceUser = "tolvane-hub";
inline constexpr const char* kSharedGroup = "tolvane";
inline constexpr const char* kUnitName = "tolvane-hub.service";

std::unique_ptr<InstallSystem> NewLinuxSystem(std::string root);

// The unit text for the hub at hubPath serving dataDir on port.
std::string FillUnitTemplate(const std::string& tmpl, const std::string& hubPath, const std::string& dataDir,
                             int port);
// One word of a systemd command line (quoted when needed, % and $ doubled).
std::string SystemdQuote(const std::string& word);
// One word of a .desktop Exec line, with the file's own value escaping.
std::string DesktopExecQuote(const std::string& word);

// The systemd unit template (packaging/linux/tolvane-hub.service.in).
const std::string& UnitTemplate();

}  // namespace tolvane::installer
