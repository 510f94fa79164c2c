/*
 * Runs the hub under the service manager. runAsService binds the settings into a run function,
 * runAsWindowsService wraps that in a handler for the dispatcher, and runServiceHub does the work
 * until the handler cancels its stop context.
 */
#include "app/service.h"

#include "app/hub.h"
#include "app/service_handler.h"
#include "platform/service.h"
#include "queue/shared_queue.h"
#include "server/server.h"

namespace tolvane::app {

bool startedAsService() { return platform::StartedByServiceManager(); }

Result<void> runServiceHub(const std::string& dataDir, bool demo, const std::string& listen, Context stop) {
  // A 500-line log and no demo profiles, even with -demo.
  auto built = buildHub({.dataDir = dataDir, .listen = listen, .demo = demo, .seedDemo = false, .logLines = 500});
  // Returning before readiness is reported lets the handler see the error and end the service with
  // exit code 1.
  if (!built) return Fail(built.error());
  Hub hub = std::move(*built);
  hub.server->SetRuntimeMode("Служба Windows (все пользователи)");
  platform::NotifyServiceReady();
  stop.Wait();
  hub.server->Close();
  hub.queue->Close();
  return Ok();
}

Result<int> runAsWindowsService(const std::string& name, std::function<Result<void>(Context)> run) {
  // The callback refers to h on this stack frame, so h must outlive the dispatcher call.
  winServiceHandler h{.run = std::move(run)};
  auto r = platform::RunServiceDispatcher(
      name.empty() ? "TolvaneHub" : name,
      [&h](platform::ControlChannel& requests, const platform::StatusSink& status) {
        return h.Execute({}, requests, status).second;
      });
  if (!r) return Fail(Wrap("windows service run", r.error()));
  return *r;
}

Result<int> runAsService(const std::string& dataDir, bool demo, const std::string& listen) {
  return runAsWindowsService("TolvaneHub",
                             [=](Context stop) { return runServiceHub(dataDir, demo, listen, stop); });
}

}  // namespace tolvane::app
