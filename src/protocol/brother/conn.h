#pragma once
// The byte connection the Brother driver talks through, and a buffered
// reader on top of it. The driver's stream logic sees only this interface,
// so tests and the fuzzer can feed it from memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tolvane::protocol::brother {

enum class IOStatus {
  Ok,
  Eof,      // the peer ended the stream
  Timeout,  // the deadline passed first
  Closed,   // our side closed the connection (cancellation)
  Failed,   // any other transport failure
};

struct IOResult {
  size_t N = 0;
  IOStatus St = IOStatus::Ok;
  std::string Text;  // why it failed, for error messages
  bool ok() const { return St == IOStatus::Ok; }
  Error Err() const { return Error(Text); }
};

IOResult ioFailure(IOStatus st, std::string text = {});

class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for at least one byte, the end of the stream, a failure or the
  // read deadline; returns what came (N > 0 only with Ok).
  virtual IOResult Read(char* p, size_t n) = 0;
  // Writes all of data before the write deadline.
  virtual IOResult Write(std::string_view data) = 0;
  // nullopt: no deadline.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  void SetDeadline(std::optional<Clock::time_point> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

// A fixed-size read buffer over a connection.
class BufReader {
 public:
  BufReader(Conn& c, size_t size) : c_(c), buf_(size > 0 ? size : 1) {}

  IOResult ReadByte(uint8_t& b);
  // Puts back the byte the last ReadByte returned.
  void UnreadByte();
  // Exactly n bytes, or a failure (a stream that ends early is a failure).
  IOResult ReadFull(char* p, size_t n);
  // Appends exactly n bytes to dst as they arrive (dst grows only with data
  // actually received).
  IOResult AppendFull(std::string& dst, size_t n);
  IOResult Discard(size_t n);
  // Up to n bytes: the buffered ones if any, else one read of the connection.
  IOResult ReadSome(char* p, size_t n);
  size_t Buffered() const { return end_ - pos_; }

  // Called after every read of the connection that brought bytes.
  std::function<void()> OnData;

 private:
  IOResult fill();

  Conn& c_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A TCP client connection. Close may be called from another thread: it
// shuts the socket down so that a read or write in progress ends at once.
class TCPConn : public Conn {
 public:
  // Connects within the timeout (and the context); the error text says why not.
  static Result<std::unique_ptr<TCPConn>> Dial(const Context& ctx, const std::string& host, int port,
                                               Clock::duration timeout);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  IOResult Read(char* p, size_t n) override;
  IOResult Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  // A write with its own limit that leaves the connection's deadlines alone
  // (for a second thread).
  IOResult WriteWithin(std::string_view data, Clock::duration limit);
  void Close();

  struct Impl;

 private:
  explicit TCPConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::protocol::brother
