#pragma once
// What the installer is asked to do: the install and uninstall choices, the
// command line and the JSON bodies of the wizard's requests.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolvane::installer {

inline constexpr int kDefaultPort = 8787;

struct InstallOptions {
  std::string InstallDir;
  std::string DataDir;
  int Port = 0;
  std::string AccessPIN;
  std::string AdminPIN;
  bool InstallService = false;
  bool AddFirewall = false;
  bool DesktopShortcut = false;
  bool LaunchAfter = false;
  bool operator==(const InstallOptions&) const = default;
};

struct UninstallOptions {
  std::string InstallDir;
  std::string DataDir;
  bool PurgeData = false;
  bool operator==(const UninstallOptions&) const = default;
};

struct CommandLine {
  bool Silent = false;
  bool Uninstall = false;
  bool PurgeData = false;
  InstallOptions Opts;
};

// args: the arguments after the program name. programPath: the program's
// own file; a file name containing "uninstall" chooses uninstall mode.
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view programPath,
                             InstallOptions defaults);

// The silent uninstall's choices: folders not given stay empty, so that
// the uninstall takes the registered ones before the defaults.
UninstallOptions SilentUninstallOptions(const std::vector<std::string>& args, std::string_view programPath);

// The port text of "--port": a whole number above 0, else nothing.
bool ParsePortArg(std::string_view text, int& port);

// Strict decoders of the wizard's request bodies over empty records: a
// member of the wrong type or a body that is no JSON object is an error
// whose text is answered to the page.
Result<InstallOptions> DecodeInstallOptions(std::string_view body);
Result<UninstallOptions> DecodeUninstallOptions(std::string_view body);
// {"launch": yes/no}; anything unreadable is no.
bool DecodeFinishLaunch(std::string_view body);

// The record in member order (installDir ... launchAfter).
ojson InstallOptionsJSON(const InstallOptions& o);

// A port outside 1..65535 becomes 8787.
int EffectivePort(int port);

}  // namespace tolvane::installer
