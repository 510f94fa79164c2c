// systemd counterpart of the service control manager: a Type=notify unit
// gets READY=1 once the hub serves, a STATUS= line for every state and
// STOPPING=1 on a stop; SIGTERM and SIGINT are the stop request. Without
// NOTIFY_SOCKET the reports go nowhere and the service simply runs in the
// foreground.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/service.h"

#ifdef TOLVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace tolvane::platform {

namespace {

void notify(const std::string& msg) {
#ifdef TOLVANE_HAVE_SYSTEMD
  sd_notify(0, msg.c_str());
#else
  (void)msg;
#endif
}

const char* stateText(ServiceState s) {
  switch (s) {
    case ServiceState::StartPending: return "Запуск";
    case ServiceState::Running: return "Работает";
    case ServiceState::StopPending: return "Остановка";
    case ServiceState::Stopped: return "Остановлена";
  }
  return "";
}

}  // namespace

bool StartedByServiceManager() {
  // The unit starts the hub with -service; a process under systemd without
  // it is a plain foreground run.
  return false;
}

void NotifyServiceReady() { notify("READY=1"); }

Result<int> RunServiceDispatcher(const std::string& name, ServiceExecute exec) {
  (void)name;
  ControlChannel requests;
  std::mutex mu;
  ServiceStatus last;
  StatusSink sink = [&](const ServiceStatus& st) {
    {
      std::lock_guard lk(mu);
      last = st;
    }
    std::string msg = fmt::format("STATUS={}", stateText(st.State));
    if (st.State == ServiceState::StopPending) msg = "STOPPING=1\n" + msg;
    notify(msg);
  };

  // The stop request arrives as a signal; the mask is set in main before
  // any thread starts, so only this watcher receives it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // wakes the watcher when the service ended by itself
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (finished.load()) return;
      if (sig == SIGUSR2) continue;
      ServiceStatus cur;
      {
        std::lock_guard lk(mu);
        cur = last;
      }
      requests.Push({kControlStop, cur});
    }
  });

  uint32_t code = exec(requests, sink);
  finished.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  return static_cast<int>(code);
}

}  // namespace tolvane::platform
