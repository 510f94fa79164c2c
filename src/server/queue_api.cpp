// Queue endpoints: thin translations between HTTP and the shared queue,
// which broadcasts every change itself.

#include "queue/shared_queue.h"
#include "server/internal.h"
#include "server/server.h"

namespace tolvane::server {

namespace {

// {"<key>": text}; a body that does not decode, or a member of another
// type, gives "".
std::string textMember(const Request& r, const char* key) {
  json body;
  std::string out;
  if (!decodeBody(r, body) || !body.is_object()) return out;
  try {
    ReadMember(body, key, out);
  } catch (const JSONTypeError&) {
    out.clear();
  }
  return out;
}

}  // namespace

void Server::handleEnqueue(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  json body;
  if (!decodeBody(r, body)) return writeJSONError(w, 400, "Неверный формат запроса");
  if (body.is_null()) body = json::object();
  auto req = queue::EnqueueRequestFromJSON(body);
  if (!req) return writeJSONError(w, 400, "Неверный формат запроса");
  // The caller's own address, whatever the body claims.
  req->ClientHost = r.remoteHost.empty() ? r.remoteAddr : r.remoteHost;
  auto job = queue_->Enqueue(*req);
  if (!job) return writeJSONError(w, 400, job.error().Text());
  writeJSON(w, 201, queue::ToJSON(*job));
}

void Server::handleCancelJob(ResponseWriter& w, Request& r) {
  auto res = queue_->Cancel(textMember(r, "jobId"));
  if (!res) return writeJSONError(w, 404, res.error().Text());
  writeJSON(w, 200, ojson{{"ok", true}});
}

void Server::handleRetryJob(ResponseWriter& w, Request& r) {
  auto job = queue_->Retry(textMember(r, "jobId"));
  if (!job) return writeJSONError(w, 404, job.error().Text());
  writeJSON(w, 200, queue::ToJSON(*job));
}

void Server::handlePauseQueue(ResponseWriter& w, Request& r) {
  bool paused = false;
  json body;
  if (decodeBody(r, body) && body.is_object()) {
    try {
      ReadMember(body, "paused", paused);
    } catch (const JSONTypeError&) {
      paused = false;
    }
  }
  queue_->SetPaused(paused);
  writeJSON(w, 200, ojson{{"paused", queue_->IsPaused()}});
}

void Server::handleClearQueue(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, ojson{{"cleared", queue_->ClearFinished()}});
}

}  // namespace tolvane::server
