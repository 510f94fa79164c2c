// The state snapshot and the live event stream.

#include <fmt/format.h>

#include "activity/logger.h"
#include "model/version.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/internal.h"
#include "server/server.h"
#include "server/sse.h"
#include "storage/store.h"

namespace tolvane::server {

// ---------------------------------------------------------------- client queue

std::string FrameState(std::string_view snapshot) {
  std::string s;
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
  if (q_.size() >= kCapacity) q_.pop_front();
  q_.push_back(std::move(f));
}

size_t sseClient::Pending() {
  std::lock_guard lk(mu_);
  return q_.size() + (first_ ? 1 : 0);
}

void sseClient::wake() {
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
  if (first_) return std::exchange(first_, nullptr);
  if (q_.empty()) return nullptr;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

bool sseClient::Ended() {
  auto s = srv_.lock();
  return !s || s->stopped_;
}

void sseClient::Detach() {
  {
    std::lock_guard lk(mu_);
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
  if (queue_) qs = queue_->State();
  auto docs = store_->ListDocuments();
  std::vector<std::string> logs;
  if (mgr_ && mgr_->Logger) logs = mgr_->Logger->Lines();

  try {
    ojson o = ojson::object();
    o["hubName"] = cfg.HubName;
    o["version"] = model::Display();
    o["runtimeMode"] = runtimeMode;
    o["port"] = port_;
    o["localUrl"] = LocalURL();
    o["lanUrls"] = ojson::array();
    for (auto& u : lan) o["lanUrls"].push_back(u);
    o["dataDir"] = store_->BaseDir();
    o["pinEnabled"] = !cfg.AccessPIN.empty();
    o["adminPinEnabled"] = !cfg.AdminPIN.empty();
    o["retentionHours"] = cfg.RetentionHours;
    o["demoMode"] = demoMode_;
    o["defaultSettings"] = model::ToJSON(cfg.DefaultSettings);
    ojson scanners = ojson::array();
    for (auto& s : cfg.Scanners) scanners.push_back(model::ToJSON(s));
    o["scanners"] = std::move(scanners);
    ojson disc = ojson::array();
    for (auto& s : discovered) disc.push_back(model::ToJSON(s));
    o["discovered"] = std::move(disc);
    ojson q = ojson::object();
    q["paused"] = qs.Paused;
    ojson jobs = ojson::array();
    for (auto& j : qs.Jobs) jobs.push_back(queue::ToJSON(j));
    q["jobs"] = std::move(jobs);
    o["queue"] = std::move(q);
    ojson d = ojson::array();
    for (auto& doc : docs) {
      ojson dj = storage::ToJSON(doc);
      if (!dj.contains("pages") || dj["pages"].is_null()) dj["pages"] = ojson::array();
      d.push_back(std::move(dj));
    }
    o["documents"] = std::move(d);
    o["discovering"] = discovering;
    o["discoveryStatus"] = discoveryStatus;
    ojson l = ojson::array();
    for (auto& line : logs) l.push_back(line);
    o["logs"] = std::move(l);
    return DumpCompact(o);
  } catch (...) {
    return "";
  }
}

void Server::BroadcastState() {
  {
    // Nobody listens: nothing to build.
    std::lock_guard lk(mu_);
    if (sseClients_.empty()) return;
  }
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
  c->SetFirst(std::make_shared<const std::string>(FrameState(buildStateBytes())));
  w.StartEventStream(c, opts_.pingEvery, ": ping\n\n");
}

}  // namespace tolvane::server
