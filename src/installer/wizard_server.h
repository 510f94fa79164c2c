#pragma once
// The wizard's HTTP server on the loopback interface. Requests must name
// the loopback listener in Host and, when a browser sends one, in Origin:
// a page from anywhere else (or a name rebound to 127.0.0.1) is refused.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "installer/wizard.h"

namespace tolvane::installer {

class WizardServer {
 public:
  // Listens on 127.0.0.1:<port> (0: a free port) and serves in the
  // background. onExit runs after an answer that ends the process was sent.
  static Result<std::unique_ptr<WizardServer>> Start(Wizard& wizard, std::function<void()> onExit, int port = 0);
  virtual ~WizardServer() = default;
  // "127.0.0.1:<port>".
  virtual std::string Address() const = 0;
  virtual int Port() const = 0;
  // Stops listening and ends open connections; waits for their tasks.
  virtual void Close() = 0;
};

// Whether a request with these Host and Origin headers (empty when absent)
// may reach the wizard listening on port.
bool WizardRequestAllowed(const std::string& host, const std::string& origin, int port);

}  // namespace tolvane::installer
