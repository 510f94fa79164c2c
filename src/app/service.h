#pragma once
// Running the hub as the system service "TolvaneHub".

#include <string>

#include "base/result.h"

namespace tolvane::app {

// Whether the operating system started this process as a service.
bool startedAsService();
// Hands the process to the service manager with the hub's run function;
// returns when the service has stopped.
Result<void> runAsService(const std::string& dataDir, bool demo, const std::string& listen);

}  // namespace tolvane::app
