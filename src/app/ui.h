#pragma once
// The hub's user interface: its own window onto the web client, or the
// default browser.

#include <string>

#include "base/result.h"

namespace tolvane::app {

// Shows the URL. With `browser`, or when no window can be made, opens the
// default browser and never returns. Otherwise returns once the window
// has been closed.
Result<void> runUI(const std::string& url, bool browser);
// "Tolvane Hub v1.3.4 — Общая очередь сканирования".
std::string windowTitle();

}  // namespace tolvane::app
