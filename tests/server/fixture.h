/*
 * Builds a whole hub inside the test process and wraps HTTP calls to it. The constructor makes the
 * store, log and manager first, then the queue and server that are given them; the destructor
 * closes the server before the queue. Tests act through get, post and call and watch the outcome
 * through state and waitState. They also reach into the public store, manager and log to prepare
 * data, swap probes or check what was kept.
 */
#pragma once
// A real hub server on 127.0.0.1 (any free port) over a store in a
// temporary folder, a 400-line log, a manager whose probes the test
// controls, and a queue with a fast demo executor.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "activity/logger.h"
#include "base/json.h"
#include "client.h"
#include "model/ids.h"
#include "protocol/manager.h"
#include "queue/executor.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace servertest {

using namespace tolvane;

// Folders of this suite's own.
struct TempDir : tolvane::testsupport::TempDir {
  TempDir() : tolvane::testsupport::TempDir("tolvane-server-") {}
};

struct HubOptions {
  server::Options server;
  std::chrono::milliseconds pageWait{20};
  std::string listen = "127.0.0.1:0";
};

class Hub {
 public:
  // Failures are thrown because gtest's ASSERT macros cannot be used in a constructor.
  explicit Hub(HubOptions o = {}) {
    auto st = storage::NewStore(dir.str());
    if (!st) throw std::runtime_error(st.error().Text());
    store = *st;
    log = activity::NewLogger(400);
    manager = protocol::NewManager(log);
    // No test probe ever leaves the machine: every probe is the test's own.
    manager->Probes.WSD = [](const Context&, const std::string&, const std::string&, model::ScannerInfo&,
                             activity::Logger*) { return false; };
    // Both refuse at once. A test that needs an answering device replaces the probe after
    // construction.
    manager->Probes.ESCL = manager->Probes.WSD;
    manager->Probes.Native = [](const Context&, const std::string&, int64_t, model::ScannerInfo&,
                                activity::Logger*) { return false; };
    manager->WebTitlePort = 0;
    // Before :: only namespaces and types are looked up, so the member named queue does not hide
    // the namespace.
    queue = queue::NewSharedQueue(store, queue::DemoExecutor(o.pageWait), log.get(), false);
    auto s = server::New(store, manager, queue, o.listen, true, o.server);
    if (!s) throw std::runtime_error(s.error().Text());
    srv = *s;
  }
  ~Hub() {
    // A test may have closed the server already, so Close can run twice.
    if (srv) srv->Close();
    if (queue) queue->Close();
  }

  int port() const { return srv->Port(); }

  testhttp::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return testhttp::Get(port(), target, std::move(h));
  }
  testhttp::Response post(const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> h = {}) {
    return testhttp::Post(port(), target, body, std::move(h));
  }
  testhttp::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> h = {}) {
    return testhttp::Do(port(), testhttp::Call{method, target, std::move(h), body});
  }

  json state() {
    auto r = get("/api/state");
    json j;
    // Any other status leaves j null, which waitState skips as "not yet".
    if (r.status == 200) ParseJSON(r.body, j);
    return j;
  }

  // Polls the state until pred holds (or the time limit passes).
  bool waitState(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The limit is checked between rounds, so a slow request can overrun it.
    while (std::chrono::steady_clock::now() < end) {
      json s = state();
      if (s.is_object() && pred(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Writes straight to the store, past the HTTP route with its admin check and probing.
  model::ScannerInfo addProfile(const std::string& id, const std::string& name) {
    model::ScannerInfo p;
    p.ID = id;
    p.Name = name;
    p.IP = "127.0.0.9";
    p.PreferredProtocol = "escl";
    p.HasESCL = true;
    p.SupportsPlaten = true;
    p.SupportsADF = true;
    p.Online = true;
    return store->SaveProfile(p);
  }

  // Declared first and so destroyed last, after the store and all that uses it.
  TempDir dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<activity::Logger> log;
  std::shared_ptr<protocol::Manager> manager;
  std::shared_ptr<queue::SharedQueue> queue;
  std::shared_ptr<server::Server> srv;
};

inline int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline json parse(const std::string& s) {
  json j;
  ParseJSON(s, j);
  return j;
}

}  // namespace servertest
