// tolvane-installer: the setup wizard by default, an uninstall in uninstall
// mode, either one straight away and without a window in silent mode.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "installer/options.h"
#include "installer/procedure.h"
#include "installer/system.h"
#include "installer/ui.h"
#include "installer/wizard.h"
#include "installer/wizard_server.h"
#include "model/version.h"
#include "platform/env.h"
#include "platform/net.h"

// Parses the command line over the system's default options, then takes one of three paths: a
// silent uninstall, a silent install or the wizard. The silent paths call the procedures directly,
// print their progress to stdout and turn a failure into exit code 1. The wizard path wraps the
// same procedures in callbacks, serves them through a local page and stays until the window closes
// or the page finishes. The two symbols here bound the gzip bytes that both kinds of install
// unpack.
extern "C" const unsigned char tolvane_payload_start[];
extern "C" const unsigned char tolvane_payload_end[];

namespace {

using namespace tolvane;
using namespace tolvane::installer;

std::span<const uint8_t> payload() {
  return {reinterpret_cast<const uint8_t*>(tolvane_payload_start),
          static_cast<size_t>(tolvane_payload_end - tolvane_payload_start)};
}

std::vector<std::string> commandArgs(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv is in the ANSI code page; paths may hold any letters.
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; w && i < n; i++) {
    // The length counts the closing zero, hence len - 1 characters. An empty argument gives 1 and
    // stays in the list as an empty string, so the words after it keep their places.
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  if (w) LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  auto sys = NewNativeSystem();
  std::string self = platform::ExecutablePath();
  // The name matters beyond messages: a file name with "uninstall" in it switches the mode.
  if (self.empty() && argc > 0) self = argv[0];
  const std::vector<std::string> args = commandArgs(argc, argv);
  CommandLine cl = ParseCommandLine(args, self, DefaultInstallOptions(*sys));

  if (cl.Silent && cl.Uninstall) {
    // Parsed again over empty options, because cl.Opts already holds the default folders and these
    // would hide the registered ones.
    UninstallOptions u = SilentUninstallOptions(args, self);
    if (auto r = PerformUninstall(*sys, printLine, u); !r) {
      std::fprintf(stderr, "Uninstall failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (cl.Silent) {
    if (auto r = PerformInstall(*sys, payload(), printLine, cl.Opts); !r) {
      std::fprintf(stderr, "Install failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }

  InstalledInfo info = sys->DetectInstalled();
  InstallOptions defaults = cl.Opts;
  // Registered folders replace those in cl.Opts, whether these came from the defaults or the
  // command line.
  if (!info.InstallDir.empty()) defaults.InstallDir = info.InstallDir;
  if (!info.DataDir.empty()) defaults.DataDir = info.DataDir;

  WizardActions actions;
  actions.Install = [&](const InstallOptions& o, const Progress& p) { return PerformInstall(*sys, payload(), p, o); };
  actions.Uninstall = [&](const UninstallOptions& o, const Progress& p) { return PerformUninstall(*sys, p, o); };
  actions.LanAddresses = [] { return platform::LocalIPv4Addresses(); };
  actions.Launch = [&](const std::string& dir) { LaunchInstalledApp(*sys, dir); };
  Wizard wizard(cl.Uninstall, model::Display(), info, defaults, std::move(actions));

  // A fixed port only for tests that drive the page from outside.
  int port = 0;
  if (std::string p = platform::GetEnv("TOLVANE_WIZARD_PORT"); !p.empty()) ParsePortArg(p, port);
  // _Exit flushes no streams, so stdout is flushed first. Port 0 remains when the variable is
  // missing or no valid port.
  auto server = WizardServer::Start(wizard, [] { std::fflush(stdout); std::_Exit(0); }, port);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string url = "http://" + (*server)->Address() + "/";
  printLine("wizard on " + url);
  if (platform::GetEnv("TOLVANE_WIZARD_NO_WINDOW") == "1") {
    // Headless wizard for tests: runs until the page finishes it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  RunWizardUI(url, cl.Uninstall);
  // The window is closed: the program ends, even with a run under way.
  std::fflush(stdout);
  // A plain return would destroy the server, the wizard and sys while a run may still be using
  // them.
  std::_Exit(0);
}
