#pragma once
// Running the hub as the system service "TolvaneHub".

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tolvane::app {

// Whether the operating system started this process as a service.
bool startedAsService();
// The hub inside the service: built on start, serving until `stop` is
// cancelled, then the server closed before the queue.
Result<void> runServiceHub(const std::string& dataDir, bool demo, const std::string& listen, Context stop);
// Hands the process to the service manager with `run`; returns, once the
// service has stopped, the status the process ends with. An empty name
// means "TolvaneHub".
Result<int> runAsWindowsService(const std::string& name, std::function<Result<void>(Context)> run);
// runAsWindowsService with the hub's run function.
Result<int> runAsService(const std::string& dataDir, bool demo, const std::string& listen);

}  // namespace tolvane::app
