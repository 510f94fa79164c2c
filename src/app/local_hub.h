#pragma once

#include <string>

namespace tolvane::app {

// Asks http://127.0.0.1:<port>/api/auth/status within 400 ms; the base URL
// when a hub answers 200, else empty.
std::string probeRunningLocalHub(int port);

}  // namespace tolvane::app
