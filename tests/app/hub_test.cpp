// Building a hub the way the entry point does, and the local-hub probe
// against it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/hub.h"
#include "app/local_hub.h"
#include "model/ids.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvane;

// Folders of this suite's own.
struct TempDir : tolvane::testsupport::TempDir {
  TempDir() : tolvane::testsupport::TempDir("tolvane-app-") {}
};

TEST(Hub, DemoProfilesOnlyIntoAnEmptyStore) {
  TempDir d;
  {
    auto hub = app::buildHub({.dataDir = d.str(), .listen = "127.0.0.1:0", .demo = true, .seedDemo = true});
    ASSERT_TRUE(hub) << hub.error().Text();
    auto list = hub->store->ListScanners();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, "demo_brother_l2700dwr");
    EXPECT_EQ(list[0].Name, "Brother Бухгалтерия");
    EXPECT_EQ(list[0].StatusText, "Готов (Демо)");
    EXPECT_EQ(list[1].ID, "demo_hp_escl");
    EXPECT_TRUE(list[1].SupportsDuplex);
    EXPECT_TRUE(list[1].Online);
    EXPECT_GT(list[1].LastCheckedUnix, 0);
    // The profiles stay as edited: a second start seeds nothing.
    hub->store->RemoveScanner("demo_hp_escl");
    hub->server->Close();
    hub->queue->Close();
  }
  auto again = app::buildHub({.dataDir = d.str(), .listen = "127.0.0.1:0", .demo = true, .seedDemo = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->store->ListScanners().size(), 1u);
  again->server->Close();
  again->queue->Close();
}

TEST(Hub, LocalProbeFindsARunningHubOnly) {
  TempDir d;
  auto hub = app::buildHub({.dataDir = d.str(), .listen = "127.0.0.1:0", .demo = true});
  ASSERT_TRUE(hub);
  int port = hub->server->Port();
  EXPECT_EQ(app::probeRunningLocalHub(port), "http://127.0.0.1:" + std::to_string(port));
  hub->server->Close();
  hub->queue->Close();
  EXPECT_EQ(app::probeRunningLocalHub(port), "");
}

TEST(Hub, ConfiguredPort) {
  TempDir d;
  EXPECT_EQ(app::detectConfiguredPort(d.str(), " 0.0.0.0:9000 "), 9000);
  EXPECT_EQ(app::detectConfiguredPort(d.str(), "192.168.1.10"), 8787);
  // Without -listen the configuration decides (the default file: 8787).
  EXPECT_EQ(app::detectConfiguredPort(d.str(), ""), 8787);
  {
    auto st = storage::NewStore(d.str());
    ASSERT_TRUE(st);
    auto cfg = (*st)->GetConfig();
    cfg.ListenAddr = "127.0.0.1:9123";
    ASSERT_TRUE(storage::WriteConfigFile(d.str() + "/config.json", cfg));
  }
  EXPECT_EQ(app::detectConfiguredPort(d.str(), ""), 9123);
}

#ifndef _WIN32
// POSIX users and permission bits; a Windows folder carries an access list.
// The port a user who may read but not write the data directory (a shared
// folder of the service) finds, worked out in a child process: as root the
// child drops to "nobody", otherwise the folder is made read-only.
int configuredPortReadOnly(const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    }
    int port = app::detectConfiguredPort(dir, "");
    if (write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  int port = -1;
  if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return port;
}

TEST(Hub, ConfiguredPortFromAFolderTheUserCannotWrite) {
  TempDir d;
  std::string dir = d.str() + "/shared";
  {
    auto st = storage::NewStore(dir);
    ASSERT_TRUE(st);
    auto cfg = (*st)->GetConfig();
    cfg.ListenAddr = "0.0.0.0:9234";
    ASSERT_TRUE(storage::WriteConfigFile(dir + "/config.json", cfg));
  }
  namespace fs = std::filesystem;
  fs::permissions(d.str(), fs::perms(0755));
  fs::permissions(dir, fs::perms(geteuid() == 0 ? 0755 : 0555));
  EXPECT_EQ(configuredPortReadOnly(dir), 9234);
  fs::permissions(dir, fs::perms(0755));
  // No configuration to read at all: the default port.
  EXPECT_EQ(configuredPortReadOnly(d.str() + "/missing/deeper"), 8787);
}
#endif

TEST(Hub, RunModeLabels) {
  EXPECT_EQ(app::runtimeModeLabel("system"), "Общий режим (ProgramData)");
  EXPECT_EQ(app::runtimeModeLabel("portable"), "Portable");
  EXPECT_EQ(app::runtimeModeLabel("user"), "Локальный хаб");
}

TEST(Hub, ServerFailureCarriesItsPrefix) {
  TempDir d;
  // A data directory that is a file cannot be opened.
  std::string file = d.str() + "/not-a-dir";
  std::ofstream(file) << "x";
  auto hub = app::buildHub({.dataDir = file + "/data", .listen = "127.0.0.1:0"});
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().Text().rfind("init storage: ", 0), 0u) << hub.error().Text();
}

}  // namespace
