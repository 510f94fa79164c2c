#pragma once
// The hub's HTTP server: the web client, the JSON API and the live state
// stream on one port, behind the optional access and admin PINs.
//
// Lock rule: mu_ guards the run-mode label, the discovery fields and the
// event-stream client set only. It is never held while calling the store,
// the queue or the log, nor while writing to a connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "model/scanner.h"
#include "server/http.h"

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

// A LAN discovery run: deadline, manager, deep flag, progress callback
// (called from any task, may be absent) -> the scanners found.
using DiscoverFunc = std::function<std::vector<model::ScannerInfo>(
    const Context&, const protocol::Manager&, bool deep, std::function<void(const std::string&)> progress)>;

struct Options {
  // Empty: discovery finds nothing.
  DiscoverFunc discover;
  // Empty: the machine's private IPv4 addresses.
  std::function<std::vector<std::string>()> lanAddresses;
  std::chrono::milliseconds cleanupEvery{15 * 60 * 1000};
  std::chrono::milliseconds pingEvery{15 * 1000};
  std::chrono::milliseconds closeGrace{2000};
  HttpOptions http;
};

class sseClient;

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string LocalURL() const;
  // One "http://<addr>:<port>" per LAN address; never absent.
  std::vector<std::string> LANURLs() const;
  void SetRuntimeMode(std::string label);
  // Builds one snapshot and offers it to every event-stream client; never
  // waits on a client.
  void BroadcastState();
  // Ends the clean-up task and every event stream, then shuts the HTTP
  // server down with a short deadline. A second call does nothing more.
  void Close();

  // The state snapshot as one line of JSON ("" if it cannot be serialised).
  std::string buildStateBytes() const;
  // Connected event-stream clients (for tests and benchmarks).
  size_t sseClientCount() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<Server>> New(std::shared_ptr<storage::Store>, std::shared_ptr<protocol::Manager>,
                                             std::shared_ptr<queue::SharedQueue>, const std::string&, bool, Options);
  Server() = default;

  // ---- guards and routing
  bool isAuthorized(const Request& r) const;
  bool isAdmin(const Request& r) const;
  // The same checks against a configuration already read for this request.
  bool isAuthorized(const Request& r, const std::string& accessVerifier) const;
  bool isAdmin(const Request& r, const std::string& adminVerifier) const;
  Handler withAuth(Handler h);
  Handler withAdmin(Handler h);
  void serve(ResponseWriter& w, Request& r);
  bool runsInline(const Request& r) const;
  void registerRoutes();

  // ---- handlers
  void handleStatic(ResponseWriter& w, Request& r);
  void handleAuthStatus(ResponseWriter& w, Request& r);
  void handleAdminLogin(ResponseWriter& w, Request& r);
  void handleState(ResponseWriter& w, Request& r);
  void handleSSE(ResponseWriter& w, Request& r);
  void handleProfiles(ResponseWriter& w, Request& r);
  void handleProfileByID(ResponseWriter& w, Request& r);
  void handleDiscover(ResponseWriter& w, Request& r);
  void handleProbeScanner(ResponseWriter& w, Request& r);
  void handleScannerByID(ResponseWriter& w, Request& r);
  void handleEnqueue(ResponseWriter& w, Request& r);
  void handleCancelJob(ResponseWriter& w, Request& r);
  void handleRetryJob(ResponseWriter& w, Request& r);
  void handlePauseQueue(ResponseWriter& w, Request& r);
  void handleClearQueue(ResponseWriter& w, Request& r);
  void handleDocs(ResponseWriter& w, Request& r);
  void handleSettings(ResponseWriter& w, Request& r);
  void handleClearLogs(ResponseWriter& w, Request& r);

  void runDiscovery(bool deep);
  void cleanupTick();
  void removeClient(const std::shared_ptr<sseClient>& c);

  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<protocol::Manager> mgr_;
  std::shared_ptr<queue::SharedQueue> queue_;
  bool demoMode_ = false;
  Options opts_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;  // the route table

  mutable std::mutex mu_;
  std::string runtimeMode_;
  bool discovering_ = false;
  std::string discoveryStatus_;
  std::vector<model::ScannerInfo> discoveredList_;
  std::set<std::shared_ptr<sseClient>> sseClients_;
  std::atomic<bool> stopped_{false};
  mutable std::atomic<size_t> lastSnapshotSize_{0};
  std::once_flag closeOnce_;

  friend class sseClient;
};

// Binds the listen address (or the configured one, or 0.0.0.0:8787; any
// free port when that fails), registers the routes, starts serving and the
// retention clean-up, and registers BroadcastState with the queue.
Result<std::shared_ptr<Server>> New(std::shared_ptr<storage::Store> store, std::shared_ptr<protocol::Manager> mgr,
                                    std::shared_ptr<queue::SharedQueue> queue, const std::string& listenAddr,
                                    bool demoMode, Options opts = {});

// The download name as it goes after "UTF-8''" in Content-Disposition.
std::string EncodeDownloadName(std::string_view name);

}  // namespace tolvane::server
