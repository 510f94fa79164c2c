#pragma once
// A small HTTP/1.1 client for the server tests: one request per connection
// (or several on one kept-alive connection), chunked and length-framed
// answers, and an event-stream reader. Talks to loopback only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testhttp {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // set when the exchange failed

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port.
Response Do(int port, const Call& c, std::chrono::milliseconds timeout = std::chrono::seconds(20));
Response Get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
Response Post(int port, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {});

// A raw connection: send bytes, read with a time limit.
class Conn {
 public:
  explicit Conn(int port);
  ~Conn();
  bool Ok() const;
  bool Send(const std::string& bytes);
  // Reads what arrives within the timeout; false when the peer closed (or
  // an error happened) and nothing more will come.
  bool ReadSome(std::string& into, std::chrono::milliseconds timeout);
  // Reads until `needle` appears in the data read so far (or closed / timeout).
  bool ReadUntil(std::string& into, const std::string& needle, std::chrono::milliseconds timeout);
  // True once the peer has closed the connection (reads up to the timeout).
  bool WaitClosed(std::string& into, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads one answer (head and body) from a raw connection.
Response ReadResponse(Conn& c, std::chrono::milliseconds timeout);

// The "data:" payloads of complete "event: state" frames in a stream text.
std::vector<std::string> StateEvents(const std::string& stream);

}  // namespace testhttp
