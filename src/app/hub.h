#pragma once
// Building and tearing down the objects of a hub.

#include <memory>
#include <string>

#include "base/result.h"

namespace tolvane::activity {
class Logger;
}
namespace tolvane::storage {
class Store;
}
namespace tolvane::protocol {
class Manager;
}
namespace tolvane::queue {
class SharedQueue;
}
namespace tolvane::server {
class Server;
}

namespace tolvane::app {

struct Hub {
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<activity::Logger> log;
  std::shared_ptr<protocol::Manager> manager;
  std::shared_ptr<queue::SharedQueue> queue;
  std::shared_ptr<server::Server> server;
};

// The port the configuration (or -listen) asks for; 8787 when unknown.
int detectConfiguredPort(const std::string& dataDir, const std::string& listen);
// Stores the two demo profiles.
void seedDemoScanners(storage::Store& store);
// The label shown to users for a data-directory mode.
std::string runtimeModeLabel(const std::string& dataDirMode);

struct HubOptions {
  std::string dataDir;
  std::string listen;
  bool demo = false;
  bool seedDemo = false;  // demo profiles when the store holds none
  size_t logLines = 400;
};

// Store, log, manager, (demo profiles,) queue and server, in that order.
// Errors carry the start-up step's prefix ("init storage: ...").
Result<Hub> buildHub(const HubOptions& o);

}  // namespace tolvane::app
