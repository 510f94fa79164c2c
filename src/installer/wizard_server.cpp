/*
 * Accepts connections on one background thread that runs the io_context and serves each on a
 * detached thread of its own: one request, one answer, then close. A request must pass the Host
 * and Origin check before its path, without the query, goes to Wizard::Handle. Detached threads
 * can't be joined, so their sockets are listed in open_ under mu_; Close stops accepting, shuts
 * the listed sockets down and waits until the list is empty.
 */
#include "installer/wizard_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tolvane::installer {

bool WizardRequestAllowed(const std::string& host, const std::string& origin, int port) {
  const std::string h = ToLowerASCII(TrimSpace(host));
  // The port is part of the match: for port 8123 "LocalHost:8123" passes, "localhost" alone does
  // not.
  const bool hostOK = h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  if (!hostOK) return false;
  if (origin.empty()) return true;
  const std::string o = ToLowerASCII(TrimSpace(origin));
  return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
}

namespace {

// 1 MiB (1,048,576 bytes); a larger body makes the read fail, and the connection closes without an
// answer.
constexpr size_t kBodyLimit = 1 << 20;

class Server final : public WizardServer {
 public:
  Server(Wizard& w, std::function<void()> onExit) : wizard_(w), onExit_(std::move(onExit)), acceptor_(ioc_) {}
  ~Server() override { Close(); }

  Result<void> listen(int port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen tcp 127.0.0.1:{}: {}", port, ec.message());
    // With port 0 the system picks one, and the Host check needs the real number.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the loop starts, as run() returns at once when it has no work.
    accept();
    loop_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  std::string Address() const override { return fmt::format("127.0.0.1:{}", port_); }
  int Port() const override { return port_; }

  void Close() override {
    // Only the first call does the work, so the destructor may follow an explicit Close.
    if (closed_.exchange(true)) return;
    // Posted so that the acceptor is closed on the loop thread; the pending accept is then aborted
    // and run() ends for lack of work.
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    // Once the loop has ended, nothing more can be added to open_.
    if (loop_.joinable()) loop_.join();
    std::unique_lock lk(mu_);
    for (auto* s : open_) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    cv_.wait(lk, [&] { return open_.empty(); });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        // An abort or a closed acceptor ends the chain; after other errors accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        accept();
        return;
      }
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
        open_.insert(s.get());
      }
      std::thread([this, s] { serve(*s); }).detach();
      accept();
    });
  }

  void serve(tcp::socket& sock) {
    bool exitAfter = false;
    try {
      beast::flat_buffer buf;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(16 * 1024);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (!ec) {
        auto& req = parser.get();
        http::response<http::string_body> res;
        res.version(11);
        res.keep_alive(false);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        // An absent header reads as empty: the Host check then fails, while the Origin check
        // passes.
        std::string host(req[http::field::host]);
        std::string origin(req[http::field::origin]);
        if (!WizardRequestAllowed(host, origin, port_)) {
          res.result(http::status::forbidden);
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "forbidden\n";
        } else {
          std::string_view target(req.target().data(), req.target().size());
          if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
          WizardAnswer a = wizard_.Handle(target, req.body());
          res.result(static_cast<http::status>(a.Status));
          if (!a.ContentType.empty()) res.set(http::field::content_type, a.ContentType);
          res.body() = std::move(a.Body);
          exitAfter = a.ExitAfter;
        }
        // Sets Content-Length from the body, so the body must be final by now.
        res.prepare_payload();
        http::write(sock, res, ec);
      }
      sock.shutdown(tcp::socket::shutdown_send, ec);
      sock.close(ec);
    } catch (const std::exception&) {
      // A broken connection ends only itself.
    }
    // The socket is still in open_ here, so a callback that made the first Close call on this
    // thread would wait for itself.
    if (exitAfter && onExit_) onExit_();
    // Last touch of the server: Close may destroy it once the set is empty,
    // so the notification is given while the lock is still held.
    std::lock_guard lk(mu_);
    open_.erase(&sock);
    cv_.notify_all();
  }

  // Not owned; must outlive the server.
  Wizard& wizard_;
  std::function<void()> onExit_;
  // Declared before acceptor_, which is constructed from it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread loop_;
  int port_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<tcp::socket*> open_;
};

}  // namespace

Result<std::unique_ptr<WizardServer>> WizardServer::Start(Wizard& wizard, std::function<void()> onExit, int port) {
  auto s = std::make_unique<Server>(wizard, std::move(onExit));
  if (auto r = s->listen(port); !r) return Fail(r.error());
  return std::unique_ptr<WizardServer>(std::move(s));
}

}  // namespace tolvane::installer
