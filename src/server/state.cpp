// The state snapshot and the live event stream.

#include <fmt/format.h>

#include "activity/logger.h"
#include "model/version.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/internal.h"
#include "server/server.h"
#include "server/snapshot.h"
#include "server/sse.h"
#include "storage/store.h"

namespace tolvane::server {

// ---------------------------------------------------------------- client queue

std::string FrameState(std::string_view snapshot) {
  std::string s;
  // The fixed text is 21 bytes, 19 before the snapshot and 2 after it, so the string never
  // regrows. The snapshot has to be a single line, since a raw newline would end the data field
  // early.
  s.reserve(snapshot.size() + 22);
  s += "event: state\ndata: ";
  s += snapshot;
  s += "\n\n";
  return s;
}

void sseClient::SetFirst(Frame f) {
  std::lock_guard lk(mu_);
  first_ = std::move(f);
}

void sseClient::Offer(Frame f) {
  std::lock_guard lk(mu_);
  // A frame carries the whole state, so a slow client that loses an old one still catches up from
  // the newer ones. first_ is outside this limit, which allows five frames to wait in all.
  if (q_.size() >= kCapacity) q_.pop_front();
  q_.push_back(std::move(f));
}

size_t sseClient::Pending() {
  std::lock_guard lk(mu_);
  return q_.size() + (first_ ? 1 : 0);
}

void sseClient::wake() {
  // The callback is copied under the lock and run after it is released. A callback that goes on to
  // call Pop() would otherwise block on mu_, which is not recursive.
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    w = wake_;
  }
  if (w) w();
}

void sseClient::Attach(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

std::shared_ptr<const std::string> sseClient::Pop() {
  std::lock_guard lk(mu_);
  // The exchange empties first_, so that frame is handed out once and later calls fall through to
  // the queue. A null result means nothing is waiting.
  if (first_) return std::exchange(first_, nullptr);
  if (q_.empty()) return nullptr;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

bool sseClient::Ended() {
  // The client holds the server weakly, because the server's set already owns the client. A
  // destroyed server counts as ended just like a stopped one.
  auto s = srv_.lock();
  return !s || s->stopped_;
}

void sseClient::Detach() {
  {
    std::lock_guard lk(mu_);
    // A second Detach() returns here, which makes the call repeatable. The client's lock is
    // released before removeClient() takes the server's: BroadcastState() locks the server first
    // and the client second, so nesting them the other way round could deadlock.
    if (detached_) return;
    detached_ = true;
    wake_ = nullptr;
  }
  if (auto s = srv_.lock()) s->removeClient(shared_from_this());
}

void Server::removeClient(const std::shared_ptr<sseClient>& c) {
  std::lock_guard lk(mu_);
  sseClients_.erase(c);
}

size_t Server::sseClientCount() const {
  std::lock_guard lk(mu_);
  return sseClients_.size();
}

// ---------------------------------------------------------------- snapshot

std::string Server::buildStateBytes() const {
  auto cfg = store_->GetConfig();
  bool discovering;
  std::string discoveryStatus, runtimeMode;
  std::vector<model::ScannerInfo> discovered;
  {
    std::lock_guard lk(mu_);
    discovering = discovering_;
    discoveryStatus = discoveryStatus_;
    runtimeMode = runtimeMode_;
    discovered = discoveredList_;
  }
  // Outside mu_: every call below takes its owner's lock.
  auto lan = LANURLs();
  queue::QueueState qs;
  // Without a queue the default QueueState is written, so the key is still present in the
  // snapshot. Logs behave alike and become an empty array.
  if (queue_) qs = queue_->State();
  auto docs = store_->ListDocuments();
  std::vector<std::string> logs;
  if (mgr_ && mgr_->Logger) logs = mgr_->Logger->Lines();

  // Written as a stream: the document library dominates the snapshot and a
  // JSON tree of it costs several times the text itself.
  try {
    std::string out;
    // The previous snapshot's size is only a capacity hint, so relaxed ordering is enough and a
    // stale value costs at most a reallocation.
    out.reserve(lastSnapshotSize_.load(std::memory_order_relaxed) + 4096);
    auto key = [&out](const char* k, bool first = false) {
      if (!first) out += ',';
      out += '"';
      out += k;
      out += "\":";
    };
    auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
    out += '{';
    key("hubName", true);
    appendJSONString(out, cfg.HubName);
    key("version");
    appendJSONString(out, model::Display());
    key("runtimeMode");
    appendJSONString(out, runtimeMode);
    key("port");
    out += std::to_string(port_);
    key("localUrl");
    appendJSONString(out, LocalURL());
    key("lanUrls");
    out += '[';
    for (size_t i = 0; i < lan.size(); ++i) {
      if (i) out += ',';
      appendJSONString(out, lan[i]);
    }
    out += ']';
    key("dataDir");
    appendJSONString(out, store_->BaseDir());
    key("pinEnabled");
    // Clients learn whether a PIN is set; the PIN itself stays out of the snapshot.
    boolean(!cfg.AccessPIN.empty());
    key("adminPinEnabled");
    boolean(!cfg.AdminPIN.empty());
    key("retentionHours");
    out += std::to_string(cfg.RetentionHours);
    key("demoMode");
    boolean(demoMode_);
    key("defaultSettings");
    out += DumpCompact(model::ToJSON(cfg.DefaultSettings));
    auto list = [&out](const auto& items, auto&& one) {
      out += '[';
      bool first = true;
      for (const auto& it : items) {
        if (!first) out += ',';
        first = false;
        one(it);
      }
      out += ']';
    };
    key("scanners");
    list(cfg.Scanners, [&](const model::ScannerInfo& x) { out += DumpCompact(model::ToJSON(x)); });
    key("discovered");
    list(discovered, [&](const model::ScannerInfo& x) { out += DumpCompact(model::ToJSON(x)); });
    key("queue");
    out += "{\"paused\":";
    boolean(qs.Paused);
    out += ",\"jobs\":";
    list(qs.Jobs, [&](const queue::Job& j) { out += DumpCompact(queue::ToJSON(j)); });
    out += '}';
    key("documents");
    list(docs, [&](const storage::Document& d) { appendDocumentJSON(out, d); });
    key("discovering");
    boolean(discovering);
    key("discoveryStatus");
    appendJSONString(out, discoveryStatus);
    key("logs");
    list(logs, [&](const std::string& l) { appendJSONString(out, l); });
    out += '}';
    lastSnapshotSize_.store(out.size(), std::memory_order_relaxed);
    return out;
  } catch (...) {
    // An exception while writing discards the partial text and gives an empty string, so callers
    // never receive half an object.
    return "";
  }
}

void Server::BroadcastState() {
  {
    // Nobody listens: nothing to build.
    std::lock_guard lk(mu_);
    if (sseClients_.empty()) return;
  }
  // Built once and shared by all clients. buildStateBytes() takes mu_ itself, so it runs between
  // the two locked sections.
  auto frame = std::make_shared<const std::string>(FrameState(buildStateBytes()));
  std::vector<std::shared_ptr<sseClient>> clients;
  {
    std::lock_guard lk(mu_);
    clients.reserve(sseClients_.size());
    for (auto& c : sseClients_) {
      c->Offer(frame);
      clients.push_back(c);
    }
  }
  // The copied pointers keep the clients alive after mu_ is released. Waking happens outside the
  // lock because a callback may lead to Detach(), which needs mu_ to remove the client.
  for (auto& c : clients) c->wake();
}

// ---------------------------------------------------------------- endpoints

void Server::handleState(ResponseWriter& w, Request& r) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(buildStateBytes());
}

void Server::handleSSE(ResponseWriter& w, Request& r) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  auto c = std::make_shared<sseClient>(weak_from_this());
  {
    // Registered before the first snapshot is built, so a change made
    // meanwhile is queued behind it rather than lost.
    std::lock_guard lk(mu_);
    sseClients_.insert(c);
  }
  // The stream starts only after the first frame is set, so the connection cannot pop a queued
  // frame ahead of it.
  c->SetFirst(std::make_shared<const std::string>(FrameState(buildStateBytes())));
  w.StartEventStream(c, opts_.pingEvery, ": ping\n\n");
}

}  // namespace tolvane::server
