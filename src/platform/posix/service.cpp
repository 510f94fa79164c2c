// systemd counterpart of the service control manager: a Type=notify unit
// gets READY=1 once the hub serves, a STATUS= line for every state and
// STOPPING=1 on a stop; SIGTERM and SIGINT are the stop request. Without
// NOTIFY_SOCKET the reports go nowhere and the service simply runs in the
// foreground.
#include <thread>

#include <fmt/format.h>

#include "platform/service.h"
#include "platform/signals.h"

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

  // The stop request arrives as SIGTERM or SIGINT (PrepareSignals routes
  // them to WaitForStopSignal).
  std::thread watcher([&] {
    while (platform::WaitForStopSignal()) {
      ServiceStatus cur;
      {
        std::lock_guard lk(mu);
        cur = last;
      }
      requests.Push({kControlStop, cur});
    }
  });

  uint32_t code = exec(requests, sink);
  WakeStopSignalWaiter();
  watcher.join();
  return static_cast<int>(code);
}

}  // namespace tolvane::platform
