// The network side of the HTTP layer, on Boost.Asio and Boost.Beast.
//
// A few I/O threads accept, parse requests and write answers; handlers that
// may wait (PIN checks, store access, probes, exports) run on a separate
// pool of worker threads that grows when every worker is busy, so one slow
// request never holds up the others. Each connection is served on its own
// strand; a connection object is kept alive by the handler chain itself.

#include <utility>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "server/http.h"

namespace tolvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---------------------------------------------------------------- workers

// Threads for handlers. A task never waits for a free thread: when none is
// idle a new one starts; threads idle for a while end again.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(int keep) : keep_(keep) {}

  void Post(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (stop_) return;
    tasks_.push_back(std::move(fn));
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (idle_ > static_cast<int>(tasks_.size()) - 1) {
      cv_.notify_one();
      return;
    }
    ++total_;
    lk.unlock();
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // Ends the idle threads; busy ones end when their task returns.
  void Stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    pending_ = 0;
    tasks_.clear();
    cv_.notify_all();
    // Wait briefly for idle threads so none outlives the program's static
    // objects in tests; a thread still busy keeps the pool alive itself.
    doneCv_.wait_for(lk, std::chrono::seconds(2), [&] { return total_ - busy_ <= 0; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (stop_ || (!got && total_ > keep_)) break;
      if (tasks_.empty()) continue;
      take(lk);
    }
    --total_;
    doneCv_.notify_all();
  }

  void take(std::unique_lock<std::mutex>& lk) {
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    ++busy_;
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
    --busy_;
  }

  std::mutex mu_;
  std::atomic<int> pending_{0};
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0, total_ = 0, busy_ = 0;
  const int keep_;
  bool stop_ = false;
};

// ---------------------------------------------------------------- helpers

std::string formatHead(int status, const Headers& h) {
  std::string s = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (auto& [k, v] : h.All()) {
    s += k;
    s += ": ";
    // A header value never carries a line break onto the wire.
    for (char c : v)
      if (c != '\r' && c != '\n') s += c;
    s += "\r\n";
  }
  s += "\r\n";
  return s;
}

std::string chunk(std::string_view data) {
  std::string s = fmt::format("{:x}\r\n", data.size());
  s += data;
  s += "\r\n";
  return s;
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Splits "host:port", "[v6]:port", ":port".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;
  port = addr.substr(colon + 1);
  return true;
}

}  // namespace

class Conn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpOptions opts;
  Dispatch dispatch;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> ioThreads;
  std::shared_ptr<WorkerPool> pool;
  int port = 0;
  std::string addrText;

  std::mutex mu;
  std::condition_variable activeCv;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t nextID = 1;
  std::atomic<int> active{0};
  bool shuttingDown = false;
  std::atomic<bool> closing{false};
  std::atomic<bool> ioStopped{false};
  std::vector<std::shared_ptr<asio::steady_timer>> timers;

  void accept();
  void unregister(uint64_t id, bool wasActive) {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (wasActive) --active;
    activeCv.notify_all();
  }
  // Twice per request: the shared lock is taken only while a shutdown
  // waits for the count to reach zero.
  void setActive(bool on) {
    active.fetch_add(on ? 1 : -1);
    if (closing.load()) {
      std::lock_guard lk(mu);
      activeCv.notify_all();
    }
  }
};

// ---------------------------------------------------------------- connection

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, uint64_t id)
      : stream_(std::move(s)), srv_(std::move(srv)), id_(id), pingTimer_(stream_.get_executor()) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      // An IPv4 client of a dual-stack listener is named by its IPv4
      // address, as on an IPv4 listener.
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remoteHost_ = addr.to_string();
      remoteAddr_ = addr.is_v6() ? fmt::format("[{}]:{}", remoteHost_, ep.port())
                                   : fmt::format("{}:{}", remoteHost_, ep.port());
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Closes from any thread.
  void CloseAsync() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Closes when no request is in progress.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // A worker holding the connection is answering: not idle.
      std::unique_lock<std::recursive_mutex> lk(self->opMu_, std::try_to_lock);
      if (lk.owns_lock() && !self->active_) self->close();
    });
  }

  // Called from a worker thread: writes and waits until the bytes are
  // taken by the network (or the connection is gone).
  bool SendBlocking(std::string data) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), d = std::move(data), p]() mutable {
      if (self->closed_) {
        p->set_value(false);
        return;
      }
      auto buf = std::make_shared<std::string>(std::move(d));
      asio::async_write(self->stream_, asio::buffer(*buf), [self, buf, p](error_code ec, size_t) {
        if (ec) self->close();
        p->set_value(!ec);
      });
    });
    try {
      while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (srv_->ioStopped) return false;
      }
      return f.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  // Called from a worker thread once the handler is done with a complete
  // answer. Nothing else runs on this connection while its handler does
  // (no read is pending), so the worker writes the answer itself and starts
  // the next read, sparing a hand-over to the network threads; opMu_ keeps
  // a close from the server's shutdown out meanwhile.
  void FinishHere(const std::string& data, bool keepAlive) {
    std::unique_lock<std::recursive_mutex> lk(opMu_);
    if (closed_) return;
    error_code ec;
    asio::write(stream_.socket(), asio::buffer(data), ec);
    if (ec || !keepAlive || srv_->closing) {
      lk.unlock();
      asio::post(stream_.get_executor(), [self = shared_from_this(), ok = !ec] {
        if (!ok) return self->close();
        self->requestDone(false);
      });
      return;
    }
    if (active_) {
      active_ = false;
      srv_->setActive(false);
    }
    readRequest();
  }

  // Called from a worker thread once the handler is done: writes the last
  // bytes and goes on with the connection.
  void Finish(std::string data, bool keepAlive) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), d = std::move(data), keepAlive]() mutable {
      self->writeThen(std::move(d), keepAlive);
    });
  }

  void BeginStream(std::string head, std::shared_ptr<EventFeed> feed, std::chrono::milliseconds every,
                   std::string ping, bool chunked) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), head = std::move(head), feed = std::move(feed),
                                        every, ping = std::move(ping), chunked]() mutable {
      self->beginStream(std::move(head), std::move(feed), every, std::move(ping), chunked);
    });
  }

 private:
  friend class ConnWriter;

  void readRequest() {
    if (closed_) return;
    if (srv_->closing) {
      close();
      return;
    }
    if (served_++ > 0 && buf_.size() == 0) {
      // A kept-alive connection may wait for its next request as long as it
      // likes; the header limit counts from the request's first bytes.
      stream_.expires_never();
      stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return self->close();
        self->readHeader();
      });
      return;
    }
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.maxHeaderBytes));
    parser_->body_limit(srv_->opts.maxBodyBytes);
    // The header must be complete within the limit counted from now; the
    // body and the answer have no time limit.
    stream_.expires_after(srv_->opts.readHeaderTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      stream_.expires_never();
      tooLarge_ = true;
      startRequest();
      return;
    }
    if (ec) {
      bool parseError = ec.category() == make_error_code(bhttp::error::end_of_stream).category() &&
                        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (ec == bhttp::error::header_limit) {
        writeRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (parseError) {
        writeRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n400 Bad Request");
      } else {
        close();
      }
      return;
    }
    stream_.expires_never();
    markActive();
    if (parser_->is_done()) {
      startRequest();
      return;
    }
    auto& m = parser_->get();
    auto expect = m[bhttp::field::expect];
    if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec == bhttp::error::body_limit) {
        self->tooLarge_ = true;
      } else if (ec) {
        return self->close();
      }
      self->startRequest();
    });
  }

  void markActive() {
    if (!active_) {
      active_ = true;
      srv_->setActive(true);
    }
  }

  void startRequest();

  void writeThen(std::string data, bool keepAlive) {
    if (closed_) return;
    if (data.empty()) return requestDone(keepAlive);
    auto buf = std::make_shared<std::string>(std::move(data));
    asio::async_write(stream_, asio::buffer(*buf), [self = shared_from_this(), buf, keepAlive](error_code ec, size_t) {
      if (ec) return self->close();
      self->requestDone(keepAlive);
    });
  }

  void requestDone(bool keepAlive) {
    if (active_) {
      active_ = false;
      srv_->setActive(false);
    }
    if (tooLarge_) return lingerClose();
    if (!keepAlive || srv_->closing) return closeGracefully();
    readRequest();
  }

  // After refusing a body that was not read: the client may still be
  // sending it, and closing now would reset the connection before it reads
  // the answer. Read and drop what comes for a short while, then close.
  void lingerClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (8u << 20)) return self->close();
      self->drain();
    });
  }

  void writeRaw(std::string text) {
    auto buf = std::make_shared<std::string>(std::move(text));
    asio::async_write(stream_, asio::buffer(*buf),
                      [self = shared_from_this(), buf](error_code, size_t) { self->closeGracefully(); });
  }

  // Sends FIN first so the peer reads the whole answer before the socket goes.
  void closeGracefully() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  // ---- event stream: the connection pulls frames only when idle
  void beginStream(std::string head, std::shared_ptr<EventFeed> feed, std::chrono::milliseconds every,
                   std::string ping, bool chunked) {
    if (closed_) {
      feed->Detach();
      return;
    }
    feed_ = std::move(feed);
    pingText_ = std::move(ping);
    pingEvery_ = every;
    chunked_ = chunked;
    writing_ = true;
    auto buf = std::make_shared<std::string>(std::move(head));
    asio::async_write(stream_, asio::buffer(*buf), [self = shared_from_this(), buf](error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->pump();
    });
    std::weak_ptr<Conn> weak = shared_from_this();
    auto exec = stream_.get_executor();
    feed_->Attach([weak, exec] {
      if (auto self = weak.lock()) asio::post(exec, [self] { self->pump(); });
    });
    armPing();
    discardReads();
  }

  void armPing() {
    if (closed_ || pingEvery_.count() <= 0) return;
    pingTimer_.expires_after(pingEvery_);
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->pingDue_ = true;
      self->pump();
      self->armPing();
    });
  }

  // A stream's client sends nothing; a read that ends tells that it left.
  void discardReads() {
    stream_.socket().async_read_some(asio::buffer(discard_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->discardReads();
    });
  }

  void pump() {
    if (closed_ || writing_ || !feed_) return;
    std::string out;
    bool last = false;
    if (feed_->Ended()) {
      last = true;
      if (chunked_) out = "0\r\n\r\n";
    } else if (auto f = feed_->Pop()) {
      // The frame is shared by every client: send it without copying.
      writing_ = true;
      auto head = std::make_shared<std::string>(chunked_ ? fmt::format("{:x}\r\n", f->size()) : "");
      std::array<asio::const_buffer, 3> bufs{asio::buffer(*head), asio::buffer(*f),
                                             asio::buffer(chunked_ ? "\r\n" : "", chunked_ ? 2 : 0)};
      asio::async_write(stream_, bufs, [self = shared_from_this(), head, f](error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->closeGracefully();
        self->pump();
      });
      return;
    } else if (pingDue_) {
      pingDue_ = false;
      out = chunked_ ? chunk(pingText_) : pingText_;
    } else {
      return;
    }
    if (out.empty() && last) return closeGracefully();
    writing_ = true;
    auto buf = std::make_shared<std::string>(std::move(out));
    asio::async_write(stream_, asio::buffer(*buf), [self = shared_from_this(), buf, last](error_code ec, size_t) {
      self->writing_ = false;
      if (ec || last) return self->closeGracefully();
      self->pump();
    });
  }

  void close() {
    std::unique_lock<std::recursive_mutex> lk(opMu_, std::try_to_lock);
    if (!lk.owns_lock()) {
      // A worker is writing an answer on this connection: end its write at
      // the operating system level (never wait for a client here), then
      // close once it has let go.
#ifdef _WIN32
      ::shutdown(stream_.socket().native_handle(), SD_BOTH);
#else
      ::shutdown(stream_.socket().native_handle(), SHUT_RDWR);
#endif
      auto t = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(5));
      t->async_wait([self = shared_from_this(), t](error_code) { self->close(); });
      return;
    }
    if (closed_) return;
    closed_ = true;
    error_code ec;
    pingTimer_.cancel();
    stream_.socket().close(ec);
    if (feed_) {
      feed_->Detach();
      feed_.reset();
    }
    srv_->unregister(id_, active_);
    active_ = false;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Impl> srv_;
  uint64_t id_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remoteAddr_, remoteHost_;
  std::recursive_mutex opMu_;  // see FinishHere
  bool active_ = false;
  bool closed_ = false;
  bool tooLarge_ = false;
  uint64_t served_ = 0;  // requests read so far

  std::shared_ptr<EventFeed> feed_;
  asio::steady_timer pingTimer_;
  std::string pingText_;
  std::chrono::milliseconds pingEvery_{0};
  bool chunked_ = true;
  bool writing_ = false;
  bool pingDue_ = false;
  char discard_[16384];
  size_t drained_ = 0;
};

// ---------------------------------------------------------------- response writer

// Buffers small answers whole (sent with a length); past a threshold the
// answer is streamed, chunked on HTTP/1.1. Used on the network thread for
// answers that never wait and on worker threads for the rest.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, bool inlineMode, bool head, bool http11, bool keepAlive)
      : conn_(std::move(c)), inline_(inlineMode), head_(head), http11_(http11), keepAlive_(keepAlive) {}

  Headers& Header() override { return hdrs_; }

  void WriteHeader(int status) override {
    if (status_) return;
    status_ = status;
    // Later changes to the header list no longer count.
    frozen_ = std::move(hdrs_);
    hdrs_ = Headers();
  }

  Result<void> Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    if (failed_) return Fail("connection closed");
    if (bodyless(status_)) return Ok();
    counted_ += data.size();
    if (head_) return Ok();
    body_.append(data);
    if (!inline_ && body_.size() >= kStreamAbove) return flushOut();
    return Ok();
  }

  Result<void> Flush() override {
    if (!status_) WriteHeader(200);
    if (inline_) return Ok();
    if (failed_) return Fail("connection closed");
    return flushOut();
  }

  void StartEventStream(std::shared_ptr<EventFeed> feed, std::chrono::milliseconds pingEvery,
                        std::string ping) override {
    if (sent_ || inline_) return;
    if (!status_) WriteHeader(200);
    feed_ = std::move(feed);
    pingEvery_ = pingEvery;
    ping_ = std::move(ping);
  }

  bool HeaderWritten() const override { return status_ != 0; }

  void Abort() override {
    aborted_ = true;
    failed_ = true;
  }

  // After the handler: the rest of the answer, then the next request.
  void Done(std::string* inlineOut, bool* keepAliveOut) {
    if (!status_) WriteHeader(200);
    if (feed_ && !sent_) {
      frozen_.Del("Content-Length");
      bool chunked = http11_;
      if (chunked) frozen_.Set("Transfer-Encoding", "chunked");
      conn_->BeginStream(formatHead(status_, frozen_), feed_, pingEvery_, ping_, chunked);
      return;
    }
    if (aborted_) {
      if (inlineOut) {
        *inlineOut = "";
        *keepAliveOut = false;
      }
      conn_->CloseAsync();
      return;
    }
    bool keep = keepAlive_;
    std::string out;
    if (!sent_) {
      if (!bodyless(status_) && !frozen_.Has("Content-Length"))
        frozen_.Set("Content-Length", std::to_string(counted_));
      if (!keep) frozen_.Set("Connection", "close");
      out = formatHead(status_, frozen_);
      out += body_;
    } else {
      if (chunked_) {
        if (!body_.empty()) out = chunk(body_);
        out += "0\r\n\r\n";
      } else {
        out = std::move(body_);
        if (!lengthKnown_) keep = false;
      }
    }
    body_.clear();
    if (failed_) keep = false;
    if (inlineOut) {
      *inlineOut = std::move(out);
      *keepAliveOut = keep;
      return;
    }
    // Small answers fit the socket's send buffer, so the worker's own write
    // returns at once; larger ones go through the network threads.
    if (!sent_ && !failed_ && out.size() <= kWriteHereMax) return conn_->FinishHere(out, keep);
    conn_->Finish(std::move(out), keep);
  }

 private:
  static constexpr size_t kStreamAbove = 256 << 10;
  static constexpr size_t kWriteHereMax = 16 << 10;

  Result<void> flushOut() {
    std::string out;
    if (!sent_) {
      sent_ = true;
      lengthKnown_ = frozen_.Has("Content-Length");
      if (!lengthKnown_ && !bodyless(status_)) {
        if (http11_) {
          chunked_ = true;
          frozen_.Set("Transfer-Encoding", "chunked");
        } else {
          frozen_.Set("Connection", "close");
        }
      }
      out = formatHead(status_, frozen_);
    }
    if (!body_.empty()) out += chunked_ ? chunk(body_) : body_;
    body_.clear();
    if (out.empty()) return Ok();
    if (!conn_->SendBlocking(std::move(out))) {
      failed_ = true;
      return Fail("connection closed");
    }
    return Ok();
  }

  std::shared_ptr<Conn> conn_;
  const bool inline_, head_, http11_, keepAlive_;
  Headers hdrs_, frozen_;
  int status_ = 0;
  std::string body_;
  size_t counted_ = 0;
  bool sent_ = false, chunked_ = false, lengthKnown_ = false, failed_ = false, aborted_ = false;
  std::shared_ptr<EventFeed> feed_;
  std::chrono::milliseconds pingEvery_{0};
  std::string ping_;
};

void Conn::startRequest() {
  markActive();
  auto& m = parser_->get();
  auto req = std::make_shared<Request>();
  req->method = std::string(m.method_string());
  req->target = std::string(m.target());
  std::string_view t = req->target;
  // Absolute form: keep the path and query only.
  if (HasPrefix(t, "http://") || HasPrefix(t, "https://")) {
    size_t scheme = t.find("//");
    size_t slash = t.find('/', scheme + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req->rawQuery = std::string(t.substr(q + 1));
  bool ok = true;
  req->path = PercentDecode(rawPath, false, &ok);
  if (!ok || (req->path.empty() && req->method != "OPTIONS") || req->path.find('\0') != std::string::npos) {
    return writeRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n400 Bad Request: invalid URL");
  }
  for (auto& f : m) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (!tooLarge_) req->body = std::move(m.body());
  req->bodyTooLarge = tooLarge_;
  req->remoteAddr = remoteAddr_;
  req->remoteHost = remoteHost_;
  bool keepAlive = m.keep_alive() && !tooLarge_;
  bool http11 = m.version() >= 11;
  bool head = req->method == "HEAD";
  parser_.reset();

  auto& d = srv_->dispatch;
  if (d.runsInline && d.runsInline(*req)) {
    ConnWriter w(shared_from_this(), true, head, http11, keepAlive);
    d.handle(w, *req);
    std::string out;
    bool keep = keepAlive;
    w.Done(&out, &keep);
    return writeThen(std::move(out), keep);
  }
  srv_->pool->Post([self = shared_from_this(), req, head, http11, keepAlive] {
    ConnWriter w(self, false, head, http11, keepAlive);
    self->srv_->dispatch.handle(w, *req);
    w.Done(nullptr, nullptr);
  });
}

// ---------------------------------------------------------------- server

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
      t->async_wait([self, t](error_code) { self->accept(); });
      return;
    }
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(self->mu);
      if (self->shuttingDown) return;
      uint64_t id = self->nextID++;
      c = std::make_shared<Conn>(std::move(s), self, id);
      self->conns[id] = c;
    }
    c->Start();
    self->accept();
  });
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, const std::string& fallback,
                                                       HttpOptions opts, Dispatch dispatch) {
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  impl->dispatch = std::move(dispatch);

  auto bindTo = [&](const std::string& a) -> Result<void> {
    std::string host, port;
    if (!splitHostPort(a, host, port)) return Failf("listen tcp {}: missing port in address", a);
    if (host.empty()) host = "0.0.0.0";
    error_code ec;
    tcp::resolver res(impl->io);
    auto eps = res.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec || eps.empty()) return Failf("listen tcp {}: {}", a, ec ? ec.message() : "no address");
    tcp::endpoint ep = eps.begin()->endpoint();
    tcp::acceptor acc(impl->io);
    acc.open(ep.protocol(), ec);
    if (ec) return Failf("listen tcp {}: {}", a, ec.message());
#ifndef _WIN32
    // On Windows this option would let a second program take a port in use.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acc.bind(ep, ec);
    if (ec) return Failf("listen tcp {}: bind: {}", a, ec.message());
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen tcp {}: listen: {}", a, ec.message());
    auto local = acc.local_endpoint(ec);
    impl->port = local.port();
    impl->addrText = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                             : fmt::format("{}:{}", local.address().to_string(), local.port());
    impl->acceptor = std::move(acc);
    return Ok();
  };
  if (auto r = bindTo(addr); !r) {
    if (auto r2 = bindTo(fallback); !r2) return Fail(r2.error());
  }

  int ioThreads = opts.ioThreads;
  if (ioThreads <= 0) ioThreads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
  impl->pool = std::make_shared<WorkerPool>(4);
  impl->accept();
  for (int i = 0; i < ioThreads; ++i) impl->ioThreads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(impl));
}

HttpServer::~HttpServer() {
  Shutdown(std::chrono::milliseconds(0));
  {
    // Let the closed connections finish their handlers so nothing is left
    // pending in the I/O queue.
    std::unique_lock lk(impl_->mu);
    impl_->activeCv.wait_for(lk, std::chrono::milliseconds(500), [&] { return impl_->conns.empty(); });
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->ioStopped = true;
  for (auto& t : impl_->ioThreads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  impl_->pool->Stop();
}

int HttpServer::Port() const { return impl_->port; }
std::string HttpServer::AddrText() const { return impl_->addrText; }

void HttpServer::Go(std::function<void()> fn) { impl_->pool->Post(std::move(fn)); }

namespace {
// A periodic task: the pending wait keeps it alive, a cancelled wait ends it.
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(asio::io_context& io, std::chrono::milliseconds p, std::function<void()> f, std::weak_ptr<HttpServer::Impl> i)
      : timer(asio::make_strand(io)), period(p), fn(std::move(f)), impl(std::move(i)) {}
  void arm() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      auto srv = self->impl.lock();
      if (ec || !srv || srv->closing) return;
      srv->pool->Post(self->fn);
      self->arm();
    });
  }
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::function<void()> fn;
  std::weak_ptr<HttpServer::Impl> impl;
};
}  // namespace

void HttpServer::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  auto t = std::make_shared<Ticker>(impl_->io, period, std::move(fn), impl_);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shuttingDown) return;
    impl_->timers.push_back(std::shared_ptr<asio::steady_timer>(t, &t->timer));
  }
  asio::post(t->timer.get_executor(), [t] { t->arm(); });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shuttingDown) return;
    impl_->shuttingDown = true;
    impl_->closing = true;
    for (auto& [id, w] : impl_->conns)
      if (auto c = w.lock()) conns.push_back(c);
    timers.swap(impl_->timers);
  }
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& t : timers) asio::post(t->get_executor(), [t] { t->cancel(); });
  for (auto& c : conns) c->CloseIfIdle();
  {
    std::unique_lock lk(impl_->mu);
    impl_->activeCv.wait_for(lk, grace, [&] { return impl_->active <= 0; });
    conns.clear();
    for (auto& [id, w] : impl_->conns)
      if (auto c = w.lock()) conns.push_back(c);
  }
  for (auto& c : conns) c->CloseAsync();
}

}  // namespace tolvane::server
