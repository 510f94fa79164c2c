#pragma once
// A small HTTP/1.1 server on a loopback address for driver tests. Each
// connection gets one request and one answer (the hub never reuses
// connections). Answers can also misbehave the way broken devices do.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct FakeRequest {
  std::string Method;
  std::string Target;                          // path and query as sent
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
  std::string Raw;  // request line and header block as received
};

struct FakeResponse {
  enum class Mode {
    Normal,        // status line, headers, Content-Length, body
    Hang,          // read the request, never answer (until the server stops)
    CloseMidBody,  // announce the full length, send half the body, close
    Endless,       // headers without length, then body bytes until the peer leaves
    CloseAtOnce,   // close the connection without a word
    Raw,           // send Body as it stands (a hand-made answer), then close
  };
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  Mode How = Mode::Normal;
  std::chrono::milliseconds Delay{0};  // pause before answering

  static FakeResponse Text(int status, std::string body, std::string contentType = "text/xml") {
    FakeResponse r;
    r.Status = status;
    r.Body = std::move(body);
    if (!contentType.empty()) r.Headers.emplace_back("Content-Type", std::move(contentType));
    return r;
  }
  static FakeResponse Of(Mode m) {
    FakeResponse r;
    r.How = m;
    return r;
  }
};

class FakeHTTPServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Listens on addr (a loopback address) and a free port, or on `port`.
  FakeHTTPServer(std::string addr, Handler h, uint16_t port = 0);
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Address() const { return addr_; }
  // "http://addr:port"
  std::string URL() const;
  std::vector<FakeRequest> Requests() const;
  // Waits up to d for a request with this method whose target begins with prefix.
  bool WaitForRequest(const std::string& method, const std::string& prefix, std::chrono::milliseconds d) const;
  // Count of connections whose handling has finished.
  int Finished() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string addr_;
  uint16_t port_ = 0;
};

}  // namespace tolvane::testing
