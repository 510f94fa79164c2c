// tolvane-hub: the hub program's entry point and run modes.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

#include <fmt/format.h>

#include "app/hub.h"
#include "app/hub_url.h"
#include "app/local_hub.h"
#include "app/options.h"
#include "app/service.h"
#include "app/ui.h"
#include "base/strings.h"
#include "model/version.h"
#include "platform/signals.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/store.h"

using namespace tolvane;

namespace {

// Fatal start-up messages carry the date and time in front, like the
// standard logging facility: "2026/12/31 04:10:21 init storage: ...".
[[noreturn]] void fatal(const std::string& msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, msg.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// A window onto another hub owns nothing that needs closing: an interrupt or
// a termination request ends the process (the handlers installed at start
// would otherwise swallow them, and a browser-mode wait never returns).
void endOnStopSignal() {
  std::thread([] {
    if (!platform::WaitForStopSignal()) return;
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

// The arguments as UTF-8. On Windows the narrow argv is in the ANSI code
// page, which would garble a -data folder under a user name outside it.
std::vector<std::string> commandArgs(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(platform::Narrow(w[i]));
    LocalFree(w);
    return out;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

int runWindow(const std::string& url, bool web) {
  endOnStopSignal();
  auto r = app::runUI(url, web);
  if (!r) {
    std::fprintf(stderr, "UI error: %s\n", r.error().what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareSignals();

  std::vector<std::string> args = commandArgs(argc, argv);
  auto parsed = app::ParseOptions(args);
  if (parsed.kind == app::ParseOutcome::Help) {
    std::fputs(app::Usage("tolvane-hub").c_str(), stdout);
    return 0;
  }
  if (parsed.kind == app::ParseOutcome::Bad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), app::Usage("tolvane-hub").c_str());
    return 2;
  }
  const app::Options& o = parsed.opts;

  if (o.Version) {
    std::printf("%s\n", model::Full().c_str());
    return 0;
  }

  if (auto remote = TrimSpace(o.Remote); !remote.empty()) {
    return runWindow(app::appendUserQuery(app::normalizeRemoteURL(remote)), o.Web);
  }

  bool service = o.Service || app::startedAsService();
  auto dd = storage::ResolveDataDir(o.Data, o.Portable, service);

  if (service) {
    auto r = app::runAsService(dd.Dir, o.Demo, o.Listen);
    if (!r) fatal(fmt::format("service error: {}", r.error().Text()));
    return *r;
  }

  bool own = o.Headless || o.Demo || dd.Mode == "portable";
  std::string runningHub;
  if (!own) {
    runningHub = app::probeRunningLocalHub(app::detectConfiguredPort(dd.Dir, o.Listen));
    own = runningHub.empty();
  }
  if (!own) return runWindow(app::appendUserQuery(runningHub), o.Web);

  auto built = app::buildHub({.dataDir = dd.Dir, .listen = o.Listen, .demo = o.Demo, .seedDemo = o.Demo, .logLines = 400});
  if (!built) fatal(built.error().Text());
  app::Hub hub = std::move(*built);
  hub.server->SetRuntimeMode(app::runtimeModeLabel(dd.Mode));

  // First signal: queue, then server, then exit 0.
  std::thread([q = hub.queue, s = hub.server] {
    platform::WaitForStopSignal();
    q->Close();
    s->Close();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  std::string local = fmt::format("http://127.0.0.1:{}", hub.server->Port());
  if (o.Headless) {
    std::printf("Tolvane Hub %s listening on %s\n", model::Display().c_str(), local.c_str());
    for (auto& u : hub.server->LANURLs()) std::printf("  LAN URL: %s\n", u.c_str());
    std::fflush(stdout);
    waitForever();
  }

  auto r = app::runUI(app::appendUserQuery(local), o.Web);
  if (!r) {
    std::fprintf(stderr, "UI error: %s\n", r.error().what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  hub.server->Close();
  hub.queue->Close();
  return 0;
}
