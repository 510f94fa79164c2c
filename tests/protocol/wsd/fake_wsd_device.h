#pragma once
// A fake WSD device on a loopback address: a small HTTP/1.1 server that
// answers one request per connection through a handler, and a UDP responder
// for WS-Discovery probes. Both record what they receive. Answer helpers
// build the SOAP documents a device sends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

struct FakeRequest {
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;

  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
  // The last path segment of the wsa:Action ("CreateScanJob", "Get", ...).
  std::string Action() const;
};

struct FakeResponse {
  int Status = 200;
  std::string ContentType = "application/soap+xml; charset=utf-8";
  std::string Body;
  // Never answers: the connection stays open until the client gives up or the server stops.
  bool Stall = false;
};

class FakeHTTPServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  FakeHTTPServer(const std::string& ip, Handler handler);
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string BaseURL() const;  // "http://ip:port"
  std::vector<FakeRequest> Requests() const;
  // Requests whose action is `action`.
  std::vector<FakeRequest> RequestsWithAction(const std::string& action) const;
  // True once at least n requests have arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  void serve();
  void handle(std::shared_ptr<void> socket);

  std::string ip_;
  Handler handler_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

struct UDPReply {
  std::string Data;
  bool FromOtherPort = false;  // sent from a second socket, as another sender would
};

class FakeUDPResponder {
 public:
  FakeUDPResponder(const std::string& ip, std::vector<UDPReply> replies);
  ~FakeUDPResponder();
  FakeUDPResponder(const FakeUDPResponder&) = delete;
  FakeUDPResponder& operator=(const FakeUDPResponder&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<std::string> Received() const;

 private:
  struct Impl;
  void serve();

  std::string ip_;
  std::vector<UDPReply> replies_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A TCP port on the address with nothing listening (connections are refused).
uint16_t ClosedPort(const std::string& ip);

// Answer documents.
std::string SoapEnvelope(const std::string& body);
std::string SoapFault(const std::string& code, const std::string& subcode, const std::string& reason);
std::string CreateScanJobResponse(const std::string& jobId, const std::string& token, const std::string& source,
                                  const std::string& images);
// A JPEG-looking byte string of the given size (SOI, filler, EOI).
std::string FakeJPEG(size_t size, char fill = 'x');
// multipart/related with the SOAP part first; `imageType` empty = the image part has no Content-Type.
FakeResponse MultipartImage(const std::string& image, const std::string& imageType);

// True under Wine, whose loopback datagrams come back from 127.0.0.1
// whatever address the sender was bound to.
bool RunningUnderWine();

// Replaces every "uuid:" followed by a 36-character lower-case UUID with "uuid:X"; `count` gets their number.
std::string MaskUUIDs(const std::string& s, int* count = nullptr);

}  // namespace tolvane::testing
