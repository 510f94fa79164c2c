#pragma once
// A fake Brother network scanner on a loopback address: it accepts
// connections and runs a script per connection, recording every byte the
// driver sends.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brothertest {

using namespace std::chrono_literals;

inline constexpr const char* kFakeAddr = "127.0.0.4";

#ifdef _WIN32
using fakeSock = SOCKET;
inline constexpr fakeSock kNoSock = INVALID_SOCKET;
inline void closeFake(fakeSock s) { closesocket(s); }
inline int pollFake(pollfd* p, int ms) { return WSAPoll(p, 1, ms); }
inline constexpr int kFakeSendFlags = 0;
inline void fakeNetInit() {
  static bool once = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)once;
}
#else
using fakeSock = int;
inline constexpr fakeSock kNoSock = -1;
inline void closeFake(fakeSock s) { ::close(s); }
inline int pollFake(pollfd* p, int ms) { return ::poll(p, 1, ms); }
inline constexpr int kFakeSendFlags = MSG_NOSIGNAL;
inline void fakeNetInit() {}
#endif

// One accepted connection, as the script sees it.
class Peer {
 public:
  explicit Peer(fakeSock fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ != kNoSock) closeFake(fd_);
  }

  void Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      auto n = ::send(fd_, data.data() + off, static_cast<int>(data.size() - off), kFakeSendFlags);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Bytes up to and including the next 0x80 (the end of every command), or
  // what came before the timeout or the end of the stream.
  std::string ReadCommand(std::chrono::milliseconds timeout = 3000ms) {
    std::string cmd;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      char c;
      if (!readByte(c, until)) return cmd;
      cmd += c;
      if (static_cast<unsigned char>(c) == 0x80) return cmd;
    }
  }

  // Everything the driver sends until it closes the connection (or the timeout).
  std::string ReadUntilClosed(std::chrono::milliseconds timeout = 5000ms) {
    std::string all;
    auto until = std::chrono::steady_clock::now() + timeout;
    char c;
    while (readByte(c, until)) all += c;
    return all;
  }
  bool PeerClosed() const { return peerClosed_; }

  void Close() {
    if (fd_ != kNoSock) closeFake(fd_);
    fd_ = kNoSock;
  }
  const std::string& Received() const { return received_; }

 private:
  bool readByte(char& c, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = pollFake(&p, static_cast<int>(left.count()));
      if (r <= 0) continue;
      auto n = ::recv(fd_, &c, 1, 0);
      if (n == 1) {
        received_ += c;
        return true;
      }
      peerClosed_ = true;
      return false;
    }
  }
  fakeSock fd_;
  std::string received_;
  bool peerClosed_ = false;
};

class FakeBrother {
 public:
  using Script = std::function<void(Peer&)>;

  // Port 0: any free port.
  explicit FakeBrother(Script script, int port = 0, const char* addr = kFakeAddr) : script_(std::move(script)) {
    fakeNetInit();
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
    int one = 1;  // on Windows this option would let two listeners share a port
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 8) != 0) {
      closeFake(lfd_);
      lfd_ = kNoSock;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~FakeBrother() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (lfd_ != kNoSock) closeFake(lfd_);
  }

  bool Ok() const { return lfd_ != kNoSock; }
  int Port() const { return port_; }
  // The bytes received on each finished connection, in order.
  std::vector<std::string> Connections() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  // Waits until n connections have finished their scripts.
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout = 10000ms) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (conns_.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (pollFake(&p, 50) <= 0) continue;
      fakeSock fd = ::accept(lfd_, nullptr, nullptr);
      if (fd == kNoSock) continue;
      Peer peer(fd);
      script_(peer);
      std::lock_guard lk(mu_);
      conns_.push_back(peer.Received());
    }
  }

  Script script_;
  fakeSock lfd_ = kNoSock;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> conns_;
};

// ---- stream builders ----

inline std::string le16(size_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// A JPEG-shaped byte run of about n bytes: SOI, filler without 0xFF, EOI.
inline std::string fakeJPEG(size_t n, unsigned seed = 1) {
  std::string s = "\xFF\xD8\xFF\xE0";
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + seed) % 251);
  s += "\xFF\xD9";
  return s;
}

// The record stream of one page as image blocks of at most `chunk` data
// bytes. headerSize 12 or 11; with varWrap the blocks carry a skipped part
// before the data part (the first block's skipped part is 7 or 6 bytes as the
// device sends it, later ones 3 bytes, so that a reader ignoring varWrap
// would go wrong). `first` marks the first block of the job.
inline std::string imageBlocks(std::string_view data, int headerSize, bool varWrap, bool first, size_t chunk) {
  std::string out;
  bool isFirst = first;
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(chunk, data.size() - off);
    if (isFirst && n < 3) n = std::min<size_t>(3, data.size() - off);
    out += '\x64';
    if (isFirst || !varWrap) {
      // headerSize-1 bytes of header: two leading bytes, filler, the length at headerSize-3.
      size_t lead = headerSize == 12 ? 7 : 6;
      out += le16(isFirst ? (varWrap ? lead : 0x0102) : 0x0102);
      out += std::string(static_cast<size_t>(headerSize - 5), '\x11');
      out += le16(n);
    } else {
      out += le16(3);
      out += "\x22\x22\x22";
      out += le16(n);
    }
    out.append(data.substr(off, n));
    off += n;
    isFirst = false;
  }
  return out;
}

}  // namespace brothertest
