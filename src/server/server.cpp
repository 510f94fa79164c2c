// Server core: construction, the route table with its guards, CORS, the
// embedded web client, the authentication endpoints and shutdown.

#include "server/server.h"

#include <fmt/format.h>

#include "activity/logger.h"
#include "base/strings.h"
#include "model/version.h"
#include "platform/net.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/internal.h"
#include "server/snapshot.h"
#include "server/sse.h"
#include "storage/store.h"
#include "web/assets.h"

namespace tolvane::server {

// ---------------------------------------------------------------- helpers

void writeJSON(ResponseWriter& w, int status, const ojson& v) { WriteJSONText(w, status, DumpCompact(v)); }

void writeJSONError(ResponseWriter& w, int status, std::string_view text, const char* flag, bool flagValue) {
  ojson o;
  o["error"] = std::string(text);
  if (flag) o[flag] = flagValue;
  writeJSON(w, status, o);
}

namespace {

// The length of the first JSON value at the start of `s` (after blanks), or
// 0 when it does not end; strings and nesting are followed, nothing else is
// checked (the parser does that).
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return 0;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0) {
      // A bare scalar ends at the first delimiter.
      size_t j = i;
      while (j < s.size() && std::string_view(" \t\r\n,]}[{\"").find(s[j]) == std::string_view::npos) ++j;
      return j;
    }
  }
  return 0;
}

}  // namespace

bool decodeBody(const Request& r, json& out, std::string* err) {
  size_t end = firstValueEnd(r.body);
  if (end == 0 || !ParseJSON(std::string_view(r.body).substr(0, end), out)) {
    if (err) *err = TrimSpace(r.body).empty() ? "EOF" : "invalid character in JSON body";
    out = json();
    return false;
  }
  return true;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- construction

Result<std::shared_ptr<Server>> New(std::shared_ptr<storage::Store> store, std::shared_ptr<protocol::Manager> mgr,
                                    std::shared_ptr<queue::SharedQueue> queue, const std::string& listenAddr,
                                    bool demoMode, Options opts) {
  std::shared_ptr<Server> s(new Server());
  s->store_ = std::move(store);
  s->mgr_ = std::move(mgr);
  s->queue_ = std::move(queue);
  s->demoMode_ = demoMode;
  s->opts_ = std::move(opts);
  s->impl_ = std::make_unique<Server::Impl>();
  s->registerRoutes();

  std::string addr = listenAddr;
  if (addr.empty()) addr = s->store_->GetConfig().ListenAddr;
  if (addr.empty()) addr = storage::kDefaultListenAddr;

  std::weak_ptr<Server> weak = s;
  Dispatch d;
  d.runsInline = [weak](const Request& r) {
    auto srv = weak.lock();
    return !srv || srv->runsInline(r);
  };
  d.handle = [weak](ResponseWriter& w, Request& r) {
    auto srv = weak.lock();
    if (!srv) return PlainError(w, 503, "server closed");
    srv->serve(w, r);
  };
  // A requested address that cannot be bound falls back, silently, to any
  // free port on all interfaces.
  auto http = HttpServer::Listen(addr, "0.0.0.0:0", s->opts_.http, std::move(d));
  if (!http) return Fail(http.error());
  s->http_ = std::move(*http);
  s->port_ = s->http_->Port();

  if (s->queue_) s->queue_->SetOnChange([weak] {
    if (auto srv = weak.lock()) srv->BroadcastState();
  });
  s->http_->Every(s->opts_.cleanupEvery, [weak] {
    if (auto srv = weak.lock()) srv->cleanupTick();
  });
  activity::Info(s->mgr_ ? s->mgr_->Logger.get() : nullptr, "SERVER", "Tolvane Hub запущен на {} (локально: {})",
                 s->http_->AddrText(), s->LocalURL());
  return s;
}

Server::~Server() {
  Close();
  if (queue_) queue_->SetOnChange(nullptr);
  http_.reset();
}

std::string Server::LocalURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> Server::LANURLs() const {
  std::vector<std::string> out;
  auto addrs = opts_.lanAddresses ? opts_.lanAddresses() : platform::LocalIPv4Addresses();
  for (auto& a : addrs) out.push_back(fmt::format("http://{}:{}", a, port_));
  return out;
}

void Server::SetRuntimeMode(std::string label) {
  std::lock_guard lk(mu_);
  runtimeMode_ = std::move(label);
}

void Server::Close() {
  std::call_once(closeOnce_, [this] {
    stopped_ = true;
    // Every stream notices the stop at its next pull.
    std::vector<std::shared_ptr<sseClient>> clients;
    {
      std::lock_guard lk(mu_);
      clients.assign(sseClients_.begin(), sseClients_.end());
    }
    for (auto& c : clients) c->wake();
    if (http_) http_->Shutdown(opts_.closeGrace);
  });
}

void Server::cleanupTick() {
  if (stopped_) return;
  int n = store_->PurgeExpiredDocuments();
  if (n > 0) {
    activity::Info(mgr_ ? mgr_->Logger.get() : nullptr, "CLEANUP", "Автоочистка удалила {} устаревших документов", n);
    BroadcastState();
  }
}

// ---------------------------------------------------------------- guards

bool Server::isAuthorized(const Request& r) const { return isAuthorized(r, store_->GetConfig().AccessPIN); }

bool Server::isAdmin(const Request& r) const { return isAdmin(r, store_->GetConfig().AdminPIN); }

// A PIN is never set to the empty text, so an absent one is refused without
// running the (deliberately slow) verifier.
bool Server::isAuthorized(const Request& r, const std::string& verifier) const {
  if (verifier.empty()) return true;
  if (auto h = r.Header("X-Scan-Pin"); !h.empty() && store_->VerifyPIN(verifier, h)) return true;
  auto q = r.Query("pin");
  return !q.empty() && store_->VerifyPIN(verifier, q);
}

bool Server::isAdmin(const Request& r, const std::string& verifier) const {
  if (verifier.empty()) return true;
  if (auto h = r.Header("X-Admin-Pin"); !h.empty() && store_->VerifyPIN(verifier, h)) return true;
  auto q = r.Query("adminPin");
  return !q.empty() && store_->VerifyPIN(verifier, q);
}

Handler Server::withAuth(Handler h) {
  return [this, h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!isAuthorized(r)) return writeJSONError(w, 401, "Требуется PIN-код доступа", "pinRequired");
    h(w, r);
  };
}

Handler Server::withAdmin(Handler h) {
  return [this, h = std::move(h)](ResponseWriter& w, Request& r) {
    auto cfg = store_->GetConfig();
    if (!isAuthorized(r, cfg.AccessPIN)) return writeJSONError(w, 401, "Требуется PIN-код доступа", "pinRequired");
    if (!isAdmin(r, cfg.AdminPIN)) return writeJSONError(w, 403, "Требуются права администратора", "adminRequired");
    h(w, r);
  };
}

// ---------------------------------------------------------------- routing

void Server::registerRoutes() {
  auto& rt = impl_->router;
  auto bind = [this](void (Server::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  // The embedded files never wait, so they are answered on the network
  // threads; everything else reads the configuration and may wait.
  rt.Handle("/", bind(&Server::handleStatic), true);
  rt.Handle("/api/auth/status", bind(&Server::handleAuthStatus));
  rt.Handle("/api/auth/admin", withAuth(bind(&Server::handleAdminLogin)));
  rt.Handle("/api/state", withAuth(bind(&Server::handleState)));
  rt.Handle("/api/events", withAuth(bind(&Server::handleSSE)));
  rt.Handle("/api/profiles", withAuth(bind(&Server::handleProfiles)));
  rt.Handle("/api/profiles/", withAuth(bind(&Server::handleProfileByID)));
  rt.Handle("/api/scanners/discover", withAdmin(bind(&Server::handleDiscover)));
  rt.Handle("/api/scanners/probe", withAdmin(bind(&Server::handleProbeScanner)));
  rt.Handle("/api/scanners/", withAdmin(bind(&Server::handleScannerByID)));
  rt.Handle("/api/queue/enqueue", withAuth(bind(&Server::handleEnqueue)));
  rt.Handle("/api/queue/cancel", withAuth(bind(&Server::handleCancelJob)));
  rt.Handle("/api/queue/retry", withAuth(bind(&Server::handleRetryJob)));
  rt.Handle("/api/queue/pause", withAdmin(bind(&Server::handlePauseQueue)));
  rt.Handle("/api/queue/clear", withAuth(bind(&Server::handleClearQueue)));
  rt.Handle("/api/docs/", withAuth(bind(&Server::handleDocs)));
  rt.Handle("/api/settings", withAdmin(bind(&Server::handleSettings)));
  rt.Handle("/api/logs/clear", withAdmin(bind(&Server::handleClearLogs)));
}

bool Server::runsInline(const Request& r) const {
  if (r.method == "OPTIONS" || r.bodyTooLarge) return true;
  if (CleanPath(r.path) != r.path) return true;
  // The status asked without any PIN runs no verifier and only reads the
  // configuration: answered at once. With a PIN it goes to the workers,
  // since a PIN check may take a while.
  if (r.path == "/api/auth/status")
    return r.Header("X-Scan-Pin").empty() && r.Header("X-Admin-Pin").empty() && r.Query("pin").empty() &&
           r.Query("adminPin").empty();
  return impl_->router.Find(r.path).runsInline;
}

// The CORS wrapper around the whole router: every answer carries the
// headers, and pre-flight requests end here before any guard.
void Server::serve(ResponseWriter& w, Request& r) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Headers", "Content-Type, X-Scan-Pin, X-Admin-Pin");
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (r.bodyTooLarge) return writeJSONError(w, 413, "Слишком большой запрос (больше 1 МиБ)");
  impl_->router.Serve(w, r);
}

// ---------------------------------------------------------------- static files

void Server::handleStatic(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  auto redirectTo = [&](const std::string& loc) {
    w.Header().Set("Location", r.rawQuery.empty() ? loc : loc + "?" + r.rawQuery);
    w.WriteHeader(301);
  };
  if (p == "/" || p == "/index.html") w.Header().Set("Cache-Control", "no-store");
  // The index page is only ever served under its folder's name.
  if (HasSuffix(p, "/index.html")) return redirectTo(p.substr(0, p.size() - std::string_view("index.html").size()));
  std::string name = p.substr(1);
  if (name.empty()) name = "index.html";
  if (HasSuffix(name, "/")) {
    // A file asked for as a folder goes to the file.
    std::string file = name.substr(0, name.size() - 1);
    if (file.find('/') == std::string::npos && web::Lookup(file)) return redirectTo("/" + file);
    return NotFound(w);
  }
  const web::Asset* a = web::Lookup(name);
  if (!a) return NotFound(w);
  w.Header().Set("Content-Type", a->contentType);
  w.WriteHeader(200);
  (void)w.Write(a->Bytes());
}

// ---------------------------------------------------------------- auth endpoints

void Server::handleAuthStatus(ResponseWriter& w, Request& r) {
  // Asked often (every client start, the local-hub probe): written
  // directly rather than through a JSON tree.
  auto cfg = store_->GetConfig();
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"pinRequired\":";
  out += flag(!cfg.AccessPIN.empty());
  out += ",\"authenticated\":";
  out += flag(isAuthorized(r, cfg.AccessPIN));
  out += ",\"adminPinEnabled\":";
  out += flag(!cfg.AdminPIN.empty());
  out += ",\"isAdmin\":";
  out += flag(isAdmin(r, cfg.AdminPIN));
  out += ",\"hubName\":";
  appendJSONString(out, cfg.HubName);
  out += ",\"version\":";
  appendJSONString(out, model::Display());
  out += '}';
  WriteJSONText(w, 200, out);
}

void Server::handleAdminLogin(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  std::string pin;
  json body;
  if (decodeBody(r, body) && body.is_object()) {
    try {
      ReadMember(body, "adminPin", pin);
    } catch (const JSONTypeError&) {
      pin.clear();
    }
  }
  auto cfg = store_->GetConfig();
  if (cfg.AdminPIN.empty()) return writeJSON(w, 200, ojson{{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", false}});
  if (store_->VerifyPIN(cfg.AdminPIN, TrimSpace(pin)))
    return writeJSON(w, 200, ojson{{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", true}});
  writeJSON(w, 403, ojson{{"error", "Неверный PIN администратора"}, {"isAdmin", false}});
}

// ---------------------------------------------------------------- settings and log

void Server::handleSettings(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  json body;
  std::string err;
  if (!decodeBody(r, body, &err)) return writeJSONError(w, 400, err);
  if (body.is_null()) body = json::object();
  if (!body.is_object()) return writeJSONError(w, 400, "json: cannot unmarshal non-object into settings");

  std::string hubName;
  std::optional<std::string> accessPIN, adminPIN;
  int64_t retention = 0;
  std::optional<model::ScanSettings> defaults;
  try {
    ReadMember(body, "hubName", hubName);
    auto readPIN = [&](const char* key, std::optional<std::string>& out) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return;
      if (!it->is_string()) throw JSONTypeError{key};
      out = it->get<std::string>();
    };
    readPIN("accessPin", accessPIN);
    readPIN("adminPin", adminPIN);
    ReadMember(body, "retentionHours", retention);
    if (auto it = body.find("defaultSettings"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) throw JSONTypeError{"defaultSettings"};
      model::ScanSettings s;
      model::ReadScanSettings(*it, s);
      defaults = s;
    }
  } catch (const JSONTypeError& e) {
    return writeJSONError(w, 400, fmt::format("json: cannot unmarshal value of the wrong type into field {}", e.key));
  }
  auto cfg = store_->UpdateHubSettingsFull(hubName, accessPIN, adminPIN, retention, defaults);
  if (!cfg) return writeJSONError(w, 500, cfg.error().Text());
  BroadcastState();
  writeJSON(w, 200,
            ojson{{"hubName", cfg->HubName},
                  {"pinEnabled", !cfg->AccessPIN.empty()},
                  {"adminPinEnabled", !cfg->AdminPIN.empty()},
                  {"retentionHours", cfg->RetentionHours}});
}

void Server::handleClearLogs(ResponseWriter& w, Request& r) {
  if (mgr_ && mgr_->Logger) mgr_->Logger->Clear();
  BroadcastState();
  writeJSON(w, 200, ojson{{"ok", true}});
}

}  // namespace tolvane::server
