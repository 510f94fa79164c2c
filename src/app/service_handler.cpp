/*
 * Runs the hub's function on a second thread while the calling thread answers the service manager.
 * The two meet at the control channel: a stop request cancels the context given to the runner, and
 * a runner that ends by itself wakes the channel. Either way the runner is joined before Stopped
 * is reported.
 */
#include "app/service_handler.h"

#include <atomic>
#include <optional>
#include <thread>

namespace tolvane::app {

using platform::ServiceState;
using platform::ServiceStatus;

std::pair<bool, uint32_t> winServiceHandler::Execute(const std::vector<std::string>& args,
                                                     platform::ControlChannel& requests,
                                                     const platform::StatusSink& status) const {
  (void)args;
  status({.State = ServiceState::StartPending});

  Context stop = Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::optional<Error> result;  // written by the runner before `returned`
  std::thread runner([&] {
    auto r = run(stop);
    if (!r) result = r.error();
    // Set before Wake, so the predicate in Wait already reads true when the loop is woken.
    returned.store(true);
    requests.Wake();
  });

  status({.State = ServiceState::Running, .Accepts = platform::kAcceptStop | platform::kAcceptShutdown});
  for (;;) {
    auto req = requests.Wait([&] { return returned.load(); });
    if (!req) {
      // The run function ended by itself (the store or the server failed).
      runner.join();
      uint32_t code = result ? 1 : 0;
      status({.State = ServiceState::Stopped, .Win32ExitCode = code});
      return {false, code};
    }
    switch (req->Cmd) {
      case platform::kControlStop:
      case platform::kControlShutdown: {
        status({.State = ServiceState::StopPending});
        stop.Cancel();
        // The runner uses locals of this frame by reference, so it must end before the return. Its
        // result is not consulted after a requested stop: the exit code is 0.
        runner.join();
        status({.State = ServiceState::Stopped});
        return {false, 0};
      }
      case platform::kControlInterrogate:
        status(req->CurrentStatus);
        break;
      default:
        break;  // pause, continue, parameter changes: not accepted, ignored
    }
  }
}

}  // namespace tolvane::app
