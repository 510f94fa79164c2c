#pragma once
// The service's state machine: start pending, running (stop and shutdown
// accepted), stop pending, stopped. It only links the service manager's
// requests with the hub's run function through a stop context and a
// result; it never touches hub objects itself.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/service.h"

namespace tolvane::app {

struct winServiceHandler {
  // Receives the stop signal (cancelled when the service must stop).
  std::function<Result<void>(Context stop)> run;

  // Returns (service-specific exit code flag, exit code); the flag is
  // always false.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, platform::ControlChannel& requests,
                                    const platform::StatusSink& status) const;
};

}  // namespace tolvane::app
