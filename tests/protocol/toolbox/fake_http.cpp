/*
 * Runs a small blocking HTTP server in which one thread accepts connections and a further thread
 * serves each of them. A connection is read as one request, recorded, passed to the handler and
 * answered in the way the FakeResponse asks, including the deliberately broken ways. Records,
 * counters and the stop flag share one mutex, and one condition variable wakes both tests waiting
 * for a request and answers waiting for the stop. Stop has to end the accept thread first, then
 * unblock and join the connection threads.
 */
#include "protocol/toolbox/fake_http.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <list>

namespace tolvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeHTTPServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Called from the connection threads without `mu` held, so two calls can overlap; a handler that
  // changes shared state needs its own lock.
  Handler handler;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<FakeRequest> requests;
  // Also counts connections that closed before sending a whole request.
  int finished = 0;
  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    std::thread th;
  };
  // Sockets and threads are kept until Stop, which needs both: the socket to unblock a read and
  // the thread to join.
  std::list<Conn> conns;

  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard lk(mu);
      // Checked after accept returns and under the lock. Stop sets the flag and then connects to
      // this port, so that last connection is dropped here without being served.
      if (stopping) return;
      if (ec) continue;
      // Added under the lock, so Stop finds each started thread in the list. The lambda shares
      // ownership of the socket, which therefore lives as long as its thread.
      conns.push_back(Conn{sock, std::thread([this, sock] { serve(sock); })});
    }
  }

  // Waits for the stop, or d when given; true when stopping.
  bool waitStop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // Zero means no limit, which Hang uses. With 200 ms the result is false if no stop came in
    // that time.
    if (d.count() <= 0) {
      cv.wait(lk, [&] { return stopping; });
      return true;
    }
    return cv.wait_for(lk, d, [&] { return stopping; });
  }

  // Returns false, and so gives no answer, when the peer leaves early, when more than 1 MiB
  // arrives without the end of the headers, or when the request line lacks its two spaces.
  static bool readRequest(tcp::socket& s, FakeRequest& req) {
    std::string buf;
    char chunk[4096];
    size_t headerEnd;
    for (;;) {
      // Searches the whole buffer again after each read, because the blank line may be split
      // between two reads.
      headerEnd = buf.find("\r\n\r\n");
      if (headerEnd != std::string::npos) break;
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec || n == 0) return false;
      buf.append(chunk, n);
      if (buf.size() > (1 << 20)) return false;
    }
    req.Raw = buf.substr(0, headerEnd);
    size_t lineEnd = buf.find("\r\n");
    std::string line = buf.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.Method = line.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    req.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    while (pos < headerEnd) {
      size_t e = buf.find("\r\n", pos);
      std::string h = buf.substr(pos, e - pos);
      pos = e + 2;
      size_t c = h.find(':');
      if (c == std::string::npos) continue;
      std::string name = h.substr(0, c);
      // Lower-cased so that tests can look names up in one form. The unsigned char parameter
      // matters: tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = h.substr(c + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // A repeated header keeps only its last value; Raw still has them all.
      req.Headers[name] = value;
    }
    size_t want = 0;
    if (auto it = req.Headers.find("content-length"); it != req.Headers.end()) want = std::stoul(it->second);
    // The read that completed the headers may have brought part of the body along, so only the
    // rest is read below.
    req.Body = buf.substr(headerEnd + 4);
    while (req.Body.size() < want) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec || n == 0) return false;
      req.Body.append(chunk, n);
    }
    return true;
  }

  // The length is left out for Endless, whose body has no end to announce.
  static std::string head(const FakeResponse& r, bool withLength, size_t length) {
    std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " X\r\n";
    for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
    if (withLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
  }

  void serve(std::shared_ptr<tcp::socket> sp) {
    tcp::socket& s = *sp;
    FakeRequest req;
    if (readRequest(s, req)) {
      {
        std::lock_guard lk(mu);
        // Recorded before the handler runs, so WaitForRequest can return while the answer is still
        // delayed or hanging. Cancel tests depend on this.
        requests.push_back(req);
      }
      cv.notify_all();
      FakeResponse r = handler(req);
      // A stop during the delay drops the answer, so a long delay does not hold up Stop.
      if (r.Delay.count() > 0 && waitStop(r.Delay)) r.How = FakeResponse::Mode::CloseAtOnce;
      boost::system::error_code ec;
      switch (r.How) {
        case FakeResponse::Mode::Normal:
          asio::write(s, asio::buffer(head(r, true, r.Body.size()) + r.Body), ec);
          break;
        case FakeResponse::Mode::Hang:
          waitStop(std::chrono::milliseconds(0));
          break;
        case FakeResponse::Mode::CloseMidBody: {
          // An empty body is replaced by 20000 bytes: 20000 are announced and 10000 sent.
          std::string body = r.Body.empty() ? std::string(20000, 'x') : r.Body;
          asio::write(s, asio::buffer(head(r, true, body.size()) + body.substr(0, body.size() / 2)), ec);
          break;
        }
        case FakeResponse::Mode::Endless: {
          asio::write(s, asio::buffer(head(r, false, 0)), ec);
          std::string block(64 * 1024, 'z');
          // Ends when a write fails because the client has gone, or at the stop, which is checked
          // before each block.
          while (!ec) {
            {
              std::lock_guard lk(mu);
              if (stopping) break;
            }
            asio::write(s, asio::buffer(block), ec);
          }
          break;
        }
        case FakeResponse::Mode::CloseAtOnce:
          break;
        case FakeResponse::Mode::Raw:
          asio::write(s, asio::buffer(r.Body), ec);
          break;
      }
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);  // closed when the server goes
    {
      std::lock_guard lk(mu);
      ++finished;
    }
    cv.notify_all();
  }
};

FakeHTTPServer::FakeHTTPServer(std::string addr, Handler h, uint16_t port)
    : impl_(std::make_unique<Impl>()), addr_(std::move(addr)) {
  impl_->handler = std::move(h);
  tcp::endpoint ep(asio::ip::make_address(addr_), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back after bind, since port 0 lets the system choose. The accept thread starts last, when
  // handler and acceptor are ready.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

std::string FakeHTTPServer::URL() const { return "http://" + addr_ + ":" + std::to_string(port_); }

std::vector<FakeRequest> FakeHTTPServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool FakeHTTPServer::WaitForRequest(const std::string& method, const std::string& prefix,
                                    std::chrono::milliseconds d) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] {
    // Scans all requests so far, so one that arrived before the call counts too.
    for (const auto& r : impl_->requests)
      if (r.Method == method && r.Target.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

int FakeHTTPServer::Finished() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finished;
}

void FakeHTTPServer::Stop() {
  if (!impl_) return;
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(impl_->mu);
    // A second call does nothing, so the destructor may follow an explicit Stop.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address(addr_), port_), ec);
  }
  // Once this thread has ended no connection can be added, so the list taken below is complete.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    // Unblock reads of connections that never sent a whole request.
    boost::system::error_code ec;
    c.sock->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Joined without the lock, because serve takes it once more before it ends and would otherwise
  // never finish.
  for (auto& c : conns)
    if (c.th.joinable()) c.th.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace tolvane::testing
