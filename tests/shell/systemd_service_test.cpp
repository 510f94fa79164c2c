// The service under systemd: status lines to NOTIFY_SOCKET, SIGTERM as the
// stop request, the handler's exit code as the process status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/service_handler.h"
#include "platform/service.h"
#include "platform/signals.h"

using namespace tolvane;

namespace {

// A datagram socket of the test's own standing in for systemd's.
struct NotifySocket {
  // Starts at -1, which is no valid descriptor, until the constructor opens the socket.
  int fd = -1;
  std::string path;
  NotifySocket() {
    path = (std::filesystem::temp_directory_path() / ("tolvane-notify-" + std::to_string(getpid()))).string();
    // A socket file left by an earlier run with the same process id would make bind fail, since
    // bind refuses a path that exists.
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // After five seconds without a message recv gives up, so a missing notification shows as
    // "<timeout>" in Next and does not hang the test.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Exported only after bind, so the path already has a receiver when the service starts to
    // report.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd);
    unlink(path.c_str());
  }
  // One recv takes exactly one datagram, so a message of several lines comes back as one string.
  std::string Next() {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string("<timeout>");
  }
};

}  // namespace

TEST(SystemdService, ReportsStatesAndStopsOnSigterm) {
  platform::PrepareSignals();  // before any thread of this test starts
  NotifySocket ns;
  std::atomic<bool> stopped{false};
  app::winServiceHandler h{.run = [&](Context stop) -> Result<void> {
    platform::NotifyServiceReady();
    stop.Wait();
    stopped = true;
    return Ok();
  }};
  std::atomic<int> status{-1};
  std::thread svc([&] {
    auto r = platform::RunServiceDispatcher("TolvaneHub", [&](platform::ControlChannel& c, const platform::StatusSink& s) {
      return h.Execute({}, c, s).second;
    });
    // 99 marks a dispatcher that failed itself, as opposed to an exit code from the handler.
    status = r ? *r : 99;
  });

  std::vector<std::string> got;
  bool ready = false;
  // Other status messages may come before READY=1, and they are kept in got for the failure text.
  for (int i = 0; i < 4 && !ready; ++i) {
    got.push_back(ns.Next());
    ready = got.back() == "READY=1";
  }
  ASSERT_TRUE(ready) << ::testing::PrintToString(got);
  EXPECT_EQ(got.front(), "STATUS=Запуск");
  kill(getpid(), SIGTERM);
  std::string stopping = ns.Next();
  EXPECT_EQ(stopping, "STOPPING=1\nSTATUS=Остановка");
  EXPECT_EQ(ns.Next(), "STATUS=Остановлена");
  // Joining first makes stopped and status final before they are read.
  svc.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(status, 0);
}

TEST(SystemdService, RunFailureEndsWithStatusOneWithoutNotifySocket) {
  platform::PrepareSignals();
  unsetenv("NOTIFY_SOCKET");
  app::winServiceHandler h{.run = [](Context) -> Result<void> { return Failf("init storage: нет доступа"); }};
  auto r = platform::RunServiceDispatcher("", [&](platform::ControlChannel& c, const platform::StatusSink& s) {
    return h.Execute({}, c, s).second;
  });
  ASSERT_TRUE(r);
  // The failed run is still a successful dispatch: r holds a value, and that value is the exit
  // code 1.
  EXPECT_EQ(*r, 1);
}
