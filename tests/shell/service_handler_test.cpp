/*
 * Drives the service handler without a service manager: control requests go in through a channel,
 * and the status reports that come out are recorded and compared in order. Execute returns only
 * when the run function has ended, so tests that send controls start it on a second thread, wait
 * for the running state and then push. Where the run ends by itself, Execute is called directly.
 * The recorded reports are shared between the two threads and guarded by a mutex.
 */
#include "app/service_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace tolvane;
using platform::ServiceState;
using platform::ServiceStatus;

namespace {

// Records every status report; a test waits for a given state.
struct StatusLog {
  // Guards the list of reports, which the handler's thread appends to while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceStatus> seen;

  // The sink holds a pointer to this log, so the log must outlive the Execute call that uses it.
  platform::StatusSink Sink() {
    return [this](const ServiceStatus& s) {
      {
        std::lock_guard lk(mu);
        seen.push_back(s);
      }
      cv.notify_all();
    };
  }
  void WaitFor(ServiceState st) {
    std::unique_lock lk(mu);
    // Searches the whole history, so a state that was reported and already left before the wait
    // began still counts.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& s : seen)
        if (s.State == st) return true;
      return false;
    }));
  }
  std::vector<ServiceState> States() {
    std::lock_guard lk(mu);
    std::vector<ServiceState> out;
    for (auto& s : seen) out.push_back(s.State);
    return out;
  }
};

// Serves both as the status carried by each pushed request and as the expected answer to an
// interrogate.
const ServiceStatus kRunning{.State = ServiceState::Running,
                             .Accepts = platform::kAcceptStop | platform::kAcceptShutdown};

}  // namespace

TEST(ServiceHandler, StopAndShutdownEndTheRunAndReportExitZero) {
  for (uint32_t cmd : {platform::kControlStop, platform::kControlShutdown}) {
    SCOPED_TRACE(cmd);
    std::atomic<bool> runSawStop{false};
    app::winServiceHandler h{.run = [&](Context stop) -> Result<void> {
      stop.Wait();
      runSawStop = true;
      return Ok();
    }};
    platform::ControlChannel ch;
    StatusLog log;
    auto done = std::async(std::launch::async, [&] { return h.Execute({}, ch, log.Sink()); });
    log.WaitFor(ServiceState::Running);
    ch.Push({cmd, kRunning});
    // get() waits for Execute to return, so nothing writes to the log afterwards and its entries
    // can be read without the lock.
    auto [flag, code] = done.get();
    EXPECT_FALSE(flag);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(runSawStop);
    EXPECT_EQ(log.States(), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                       ServiceState::StopPending, ServiceState::Stopped}));
    // 5 is stop (1) and shutdown (4) combined. While stopping the handler accepts nothing, hence 0
    // in the next report.
    EXPECT_EQ(log.seen[1].Accepts, 5u);
    EXPECT_EQ(log.seen[2].Accepts, 0u);
  }
}

TEST(ServiceHandler, InterrogateIsAnsweredAndOtherRequestsIgnored) {
  app::winServiceHandler h{.run = [](Context stop) -> Result<void> {
    stop.Wait();
    return Ok();
  }};
  platform::ControlChannel ch;
  StatusLog log;
  auto done = std::async(std::launch::async, [&] { return h.Execute({}, ch, log.Sink()); });
  log.WaitFor(ServiceState::Running);
  ch.Push({platform::kControlPause, kRunning});
  ch.Push({platform::kControlParamChange, kRunning});
  ch.Push({platform::kControlInterrogate, kRunning});
  // Pushed last, so the three requests before it are already queued when the run is told to end.
  ch.Push({platform::kControlStop, kRunning});
  EXPECT_EQ(done.get().second, 0u);
  std::lock_guard lk(log.mu);
  // start pending, running, the interrogate's answer, stop pending, stopped
  ASSERT_EQ(log.seen.size(), 5u);
  EXPECT_EQ(log.seen[2], kRunning);
}

TEST(ServiceHandler, RunEndingByItselfStopsTheService) {
  struct Case {
    const char* name;
    bool fails;
    uint32_t code;
  };
  for (const Case& c : {Case{"error", true, 1}, Case{"clean", false, 0}}) {
    SCOPED_TRACE(c.name);
    // Ignores its stop context and returns at once, as a failed start or a finished run would.
    app::winServiceHandler h{.run = [&](Context) -> Result<void> {
      if (c.fails) return Failf("init storage: нет доступа");
      return Ok();
    }};
    platform::ControlChannel ch;
    StatusLog log;
    auto [flag, code] = h.Execute({}, ch, log.Sink());
    EXPECT_FALSE(flag);
    EXPECT_EQ(code, c.code);
    auto st = log.States();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), ServiceState::Stopped);
    // The final report must carry the same code that Execute returns: 1 after an error, 0 after a
    // clean end.
    EXPECT_EQ(log.seen.back().Win32ExitCode, c.code);
  }
}
