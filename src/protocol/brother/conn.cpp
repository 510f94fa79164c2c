// Buffered reading over a connection and the TCP client socket (BSD sockets
// on POSIX, Winsock on Windows). Sockets are non-blocking and every wait is a
// poll in short slices, so deadlines hold and a Close from another thread
// ends a wait promptly on every platform.

#include "protocol/brother/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tolvane::protocol::brother {

IOResult ioFailure(IOStatus st, std::string text) {
  IOResult r;
  r.St = st;
  if (text.empty()) {
    switch (st) {
      case IOStatus::Eof: text = "соединение закрыто устройством"; break;
      case IOStatus::Timeout: text = "истекло время ожидания"; break;
      case IOStatus::Closed: text = "соединение закрыто"; break;
      default: text = "ошибка соединения"; break;
    }
  }
  r.Text = std::move(text);
  return r;
}

// ---- BufReader ----

IOResult BufReader::fill() {
  IOResult r = c_.Read(buf_.data(), buf_.size());
  if (!r.ok()) return r;
  if (r.N == 0) return ioFailure(IOStatus::Failed, "пустое чтение");
  pos_ = 0;
  end_ = r.N;
  if (OnData) OnData();
  return r;
}

IOResult BufReader::ReadByte(uint8_t& b) {
  if (pos_ == end_) {
    IOResult r = fill();
    if (!r.ok()) return r;
  }
  b = static_cast<uint8_t>(buf_[pos_++]);
  IOResult ok;
  ok.N = 1;
  return ok;
}

void BufReader::UnreadByte() {
  if (pos_ > 0) --pos_;
}

IOResult BufReader::ReadSome(char* p, size_t n) {
  if (n == 0) return {};
  if (pos_ == end_) {
    IOResult r = fill();
    if (!r.ok()) return r;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.data() + pos_, k);
  pos_ += k;
  IOResult ok;
  ok.N = k;
  return ok;
}

IOResult BufReader::ReadFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    IOResult r = ReadSome(p + got, n - got);
    if (!r.ok()) {
      r.N = got;
      return r;
    }
    got += r.N;
  }
  IOResult ok;
  ok.N = got;
  return ok;
}

IOResult BufReader::AppendFull(std::string& dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      IOResult r = fill();
      if (!r.ok()) {
        r.N = got;
        return r;
      }
    }
    size_t k = std::min(n - got, end_ - pos_);
    dst.append(buf_.data() + pos_, k);
    pos_ += k;
    got += k;
  }
  IOResult ok;
  ok.N = got;
  return ok;
}

IOResult BufReader::Discard(size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      IOResult r = fill();
      if (!r.ok()) {
        r.N = got;
        return r;
      }
    }
    size_t k = std::min(n - got, end_ - pos_);
    pos_ += k;
    got += k;
  }
  IOResult ok;
  ok.N = got;
  return ok;
}

// ---- TCPConn ----

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
constexpr sock_t kBadSock = INVALID_SOCKET;
int lastSockError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR; }
void closeSock(sock_t s) { closesocket(s); }
int pollSock(sock_t s, short events, int ms, short& revents) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int r = WSAPoll(&p, 1, ms);
  revents = p.revents;
  return r;
}
bool setNonBlocking(sock_t s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
std::string sockErrorText(int e) { return fmt::format("ошибка сокета {}", e); }
constexpr int kSendFlags = 0;
void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
constexpr int kShutBoth = SD_BOTH;
#else
using sock_t = int;
constexpr sock_t kBadSock = -1;
int lastSockError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR; }
void closeSock(sock_t s) { ::close(s); }
int pollSock(sock_t s, short events, int ms, short& revents) {
  pollfd p{};
  p.fd = s;
  p.events = events;
  int r = ::poll(&p, 1, ms);
  revents = p.revents;
  if (r < 0 && errno == EINTR) return 0;
  return r;
}
bool setNonBlocking(sock_t s) {
  int fl = fcntl(s, F_GETFL, 0);
  return fl >= 0 && fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0;
}
std::string sockErrorText(int e) { return std::strerror(e); }
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer that went away must not raise SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif
void ensureWinsock() {}
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Longest single wait, so that Close and deadlines are noticed quickly even
// where shutting a socket down does not wake a poll.
constexpr int kSliceMs = 100;

int sliceMs(std::optional<Clock::time_point> deadline, bool& expired) {
  expired = false;
  if (!deadline) return kSliceMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) {
    expired = true;
    return 0;
  }
  return static_cast<int>(std::min<long long>(left, kSliceMs));
}

}  // namespace

struct TCPConn::Impl {
  sock_t fd = kBadSock;
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards the deadlines
  std::optional<Clock::time_point> rd, wr;

  std::optional<Clock::time_point> readDeadline() {
    std::lock_guard lk(mu);
    return rd;
  }
  std::optional<Clock::time_point> writeDeadline() {
    std::lock_guard lk(mu);
    return wr;
  }

  IOResult write(std::string_view data, std::optional<Clock::time_point> deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
      if (closed.load()) return ioFailure(IOStatus::Closed);
      int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
      auto n = ::send(fd, data.data() + sent, chunk, kSendFlags);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int e = lastSockError();
      if (n < 0 && !wouldBlock(e)) return ioFailure(IOStatus::Failed, sockErrorText(e));
      for (;;) {
        if (closed.load()) return ioFailure(IOStatus::Closed);
        bool expired = false;
        int ms = sliceMs(deadline, expired);
        if (expired) return ioFailure(IOStatus::Timeout);
        short rev = 0;
        int pr = pollSock(fd, POLLOUT, ms, rev);
        if (pr < 0) return ioFailure(IOStatus::Failed, sockErrorText(lastSockError()));
        if (pr > 0) break;
      }
    }
    IOResult ok;
    ok.N = sent;
    return ok;
  }
};

TCPConn::TCPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TCPConn::~TCPConn() {
  if (impl_ && impl_->fd != kBadSock) closeSock(impl_->fd);
}

Result<std::unique_ptr<TCPConn>> TCPConn::Dial(const Context& ctx, const std::string& host, int port,
                                               Clock::duration timeout) {
  ensureWinsock();
  auto deadline = Clock::now() + timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < deadline) deadline = *cd;
  const std::string where = fmt::format("{}:{}", host, port);
  if (ctx.Done()) return Fail(Wrap(fmt::format("подключение к {}", where), ctx.Err()));
  if (port < 1 || port > 65535) return Failf("подключение к {}: недопустимый порт", where);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0 || !res) {
    return Failf("подключение к {}: адрес не найден", where);
  }
  std::string lastErr = "нет адресов";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sock_t s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kBadSock) {
      lastErr = sockErrorText(lastSockError());
      continue;
    }
    if (!setNonBlocking(s)) {
      lastErr = sockErrorText(lastSockError());
      closeSock(s);
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    bool connected = rc == 0;
    if (!connected && wouldBlock(lastSockError())) {
      for (;;) {
        if (ctx.Done()) {
          closeSock(s);
          freeaddrinfo(res);
          return Fail(Wrap(fmt::format("подключение к {}", where), ctx.Err()));
        }
        bool expired = false;
        int ms = sliceMs(deadline, expired);
        if (expired) {
          lastErr = "истекло время ожидания подключения";
          break;
        }
        short rev = 0;
        int pr = pollSock(s, POLLOUT, ms, rev);
        if (pr < 0) {
          lastErr = sockErrorText(lastSockError());
          break;
        }
        if (pr == 0) continue;
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
        if (soerr == 0) {
          connected = true;
        } else {
          lastErr = sockErrorText(soerr);
        }
        break;
      }
    } else if (!connected) {
      lastErr = sockErrorText(lastSockError());
    }
    if (connected) {
      freeaddrinfo(res);
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
      auto impl = std::make_unique<Impl>();
      impl->fd = s;
      return std::unique_ptr<TCPConn>(new TCPConn(std::move(impl)));
    }
    closeSock(s);
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  return Failf("подключение к {}: {}", where, lastErr);
}

IOResult TCPConn::Read(char* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (impl_->closed.load()) return ioFailure(IOStatus::Closed);
    auto got = ::recv(impl_->fd, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (got > 0) {
      IOResult ok;
      ok.N = static_cast<size_t>(got);
      return ok;
    }
    if (got == 0) return ioFailure(impl_->closed.load() ? IOStatus::Closed : IOStatus::Eof);
    int e = lastSockError();
    if (!wouldBlock(e)) {
      if (impl_->closed.load()) return ioFailure(IOStatus::Closed);
      return ioFailure(IOStatus::Failed, sockErrorText(e));
    }
    for (;;) {
      if (impl_->closed.load()) return ioFailure(IOStatus::Closed);
      bool expired = false;
      int ms = sliceMs(impl_->readDeadline(), expired);
      if (expired) return ioFailure(IOStatus::Timeout);
      short rev = 0;
      int pr = pollSock(impl_->fd, POLLIN, ms, rev);
      if (pr < 0) return ioFailure(IOStatus::Failed, sockErrorText(lastSockError()));
      if (pr > 0) break;
    }
  }
}

IOResult TCPConn::Write(std::string_view data) { return impl_->write(data, impl_->writeDeadline()); }

IOResult TCPConn::WriteWithin(std::string_view data, Clock::duration limit) {
  return impl_->write(data, Clock::now() + limit);
}

void TCPConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(impl_->mu);
  impl_->rd = t;
}

void TCPConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(impl_->mu);
  impl_->wr = t;
}

void TCPConn::Close() {
  // The descriptor itself is released by the owner's destructor, never here,
  // so that a thread still inside Read never sees a reused descriptor.
  if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, kShutBoth);
}

}  // namespace tolvane::protocol::brother
