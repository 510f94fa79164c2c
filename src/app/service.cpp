#include "app/service.h"

#include <thread>

#include "app/hub.h"
#include "platform/signals.h"
#include "queue/shared_queue.h"
#include "server/server.h"

namespace tolvane::app {

bool startedAsService() { return false; }

Result<void> runAsService(const std::string& dataDir, bool demo, const std::string& listen) {
  // A 500-line log and no demo profiles; the stop request is the
  // termination signal.
  auto built = buildHub({.dataDir = dataDir, .listen = listen, .demo = demo, .seedDemo = false, .logLines = 500});
  if (!built) return Fail(built.error());
  Hub hub = std::move(*built);
  hub.server->SetRuntimeMode("Служба Windows (все пользователи)");
  platform::WaitForStopSignal();
  hub.server->Close();
  hub.queue->Close();
  return Ok();
}

}  // namespace tolvane::app
