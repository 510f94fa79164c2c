#pragma once
// The hub's HTTP layer as the endpoint code sees it: a parsed request, a
// response writer in the style of a classic handler (headers, status, body
// pieces), and the network server that drives them. No Beast or Asio here:
// only http.cpp includes them, so the endpoint files compile quickly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tolvane::server {

// Header list with case-insensitive names, in insertion order.
class Headers {
 public:
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct Request {
  std::string method;      // as sent ("GET", "POST", ...)
  std::string target;      // raw request target
  std::string path;        // percent-decoded path
  std::string rawQuery;    // after "?", undecoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port", "[v6]:port"
  std::string remoteHost;  // the address without port or brackets
  // The body was over the size limit and was not read; the connection
  // closes after the answer.
  bool bodyTooLarge = false;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // First value of a query parameter ("" when absent), decoded like a form.
  std::string Query(std::string_view key) const;
};

// A source of event-stream frames that lives in the connection's task. The
// connection pulls frames only when it is idle, so a client that stops
// reading holds at most what the source itself buffers.
class EventFeed {
 public:
  virtual ~EventFeed() = default;
  // Called once, before any Pop: `wake` asks the connection to pull again
  // (cheap, never blocks, callable from any thread).
  virtual void Attach(std::function<void()> wake) = 0;
  // The next frame to send, if one is pending (shared, never changed).
  virtual std::shared_ptr<const std::string> Pop() = 0;
  // True once the stream must end (the server is closing).
  virtual bool Ended() = 0;
  // Called once when the stream ends for any reason.
  virtual void Detach() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status with the headers set so far; later header changes are
  // ignored. Without a call the first Write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Small bodies are sent whole with a length; a large
  // one is streamed in chunks, and then Write waits while the client is
  // slow and fails once the client is gone.
  virtual Result<void> Write(std::string_view data) = 0;
  // Streams what is buffered now (commits the headers).
  virtual Result<void> Flush() = 0;
  // Turns the answer into an event stream fed by `feed` (headers set so far
  // are sent with status 200). The connection writes `ping` every
  // `pingEvery` while no frame is pending. The handler returns right after.
  virtual void StartEventStream(std::shared_ptr<EventFeed> feed, std::chrono::milliseconds pingEvery,
                                std::string ping) = 0;
  virtual bool HeaderWritten() const = 0;
  // Gives up on an answer already under way: the connection is dropped so
  // the client sees a failed transfer rather than a short one.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The whole application as the network server sees it.
struct Dispatch {
  // Run on the network threads for answers that never wait (pre-flight,
  // embedded files); everything else goes to the worker threads.
  std::function<bool(const Request&)> runsInline;
  Handler handle;
};

struct HttpOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
  int ioThreads = 0;  // 0: chosen from the machine
};

// The network server: accepts, parses, runs the dispatch and writes answers.
class HttpServer {
 public:
  // Binds `addr` ("host:port", "[v6]:port", ":port"); when that fails,
  // binds `fallback` instead; fails when both fail.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr, const std::string& fallback,
                                                    HttpOptions opts, Dispatch dispatch);
  ~HttpServer();
  int Port() const;
  // The bound address as text ("0.0.0.0:8787").
  std::string AddrText() const;
  // Runs fn on the worker threads (never on a network thread).
  void Go(std::function<void()> fn);
  // Calls fn every `period` on the worker threads until Shutdown.
  void Every(std::chrono::milliseconds period, std::function<void()> fn);
  // Stops accepting, waits up to `grace` for requests in progress, then
  // closes every connection. A second call does nothing.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Answer helpers shared by the endpoint files.
// Plain-text error: status, text/plain, nosniff, message and a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view message);
// "404 page not found".
void NotFound(ResponseWriter& w);
// JSON answer of an already serialised value (a line feed is added).
void WriteJSONText(ResponseWriter& w, int status, std::string_view jsonText);

std::string ReasonPhrase(int status);

}  // namespace tolvane::server
