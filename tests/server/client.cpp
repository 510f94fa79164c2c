#include "client.h"

#include <utility>
#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio.hpp>

namespace testhttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

static bool ieq(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts. The size
           // check comes first because std::equal would otherwise read past a shorter b.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match in arrival order wins. An absent header and an empty one both give "", so use
// HasHeader to tell them apart.
std::string Response::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool Response::HasHeader(const std::string& name) const {
  for (auto& kv : headers)
    if (ieq(kv.first, name)) return true;
  return false;
}

struct Conn::Impl {
  // Must be declared before sock, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::socket sock{io};
  bool ok = false;
  bool closed = false;
};

Conn::Conn(int port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  impl_->ok = !ec;
  // Connecting is done in blocking mode; from here on, reads return would_block at once when no
  // data is waiting, and ReadSome's time limit depends on that.
  if (impl_->ok) impl_->sock.non_blocking(true, ec);
}

Conn::~Conn() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

bool Conn::Ok() const { return impl_->ok; }

bool Conn::Send(const std::string& bytes) {
  boost::system::error_code ec;
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (off < bytes.size()) {
    size_t n = impl_->sock.write_some(asio::buffer(bytes.data() + off, bytes.size() - off), ec);
    if (ec == asio::error::would_block) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      impl_->sock.wait(tcp::socket::wait_write, ec);
      continue;
    }
    if (ec) return false;
    // write_some may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // remaining 6 from offset 4.
    off += n;
  }
  return true;
}

// True means the connection is still open, not that data came: a timeout also returns true with
// `into` unchanged. False means closed, and stays so for later calls.
bool Conn::ReadSome(std::string& into, std::chrono::milliseconds timeout) {
  if (impl_->closed) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    size_t n = impl_->sock.read_some(asio::buffer(buf), ec);
    if (!ec && n > 0) {
      into.append(buf, n);
      return true;
    }
    // An orderly close by the peer also arrives here, as the eof error.
    if (ec && ec != asio::error::would_block) {
      impl_->closed = true;
      return false;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    // Tested after the read, so even a zero timeout makes one attempt.
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Poll in small steps so the time limit holds.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(2)));
  }
}

// Searches everything in `into`, so text left from earlier reads counts and a needle split over
// two reads is found.
bool Conn::ReadUntil(std::string& into, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (into.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(into, left)) return into.find(needle) != std::string::npos;
  }
  return true;
}

// Returns true once the peer has closed and false on timeout; bytes that arrive meanwhile are kept
// in `into`.
bool Conn::WaitClosed(std::string& into, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(into, left)) return true;
  }
}

namespace {

// Parses head and body out of `data` when complete; false when more is needed.
bool parseResponse(const std::string& data, bool closed, Response& r) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = data.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the three status digits starting at offset 9.
  if (status.size() < 12) return false;
  r.status = std::stoi(status.substr(9, 3));
  // The same Response is filled again on each attempt, so headers from the previous one must go.
  r.headers.clear();
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  std::string rest = data.substr(end + 4);
  // These statuses carry no body, whatever the headers say, so the blank line ends the answer.
  if (r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.body.clear();
    return true;
  }
  if (ieq(r.Header("Transfer-Encoding"), "chunked")) {
    std::string body;
    size_t p = 0;
    for (;;) {
      size_t le = rest.find("\r\n", p);
      if (le == std::string::npos) return false;
      // Chunk sizes are hexadecimal, so "1a" is 26; stoul stops at the first other character,
      // which skips a chunk extension.
      size_t n = std::stoul(rest.substr(p, le - p), nullptr, 16);
      if (n == 0) {
        if (rest.find("\r\n", le + 2) == std::string::npos) return false;
        r.body = body;
        return true;
      }
      // For "5\r\nhello\r\n" at p = 0, le is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed; the next
      // chunk then starts at 10.
      if (rest.size() < le + 2 + n + 2) return false;
      body += rest.substr(le + 2, n);
      p = le + 2 + n + 2;
    }
  }
  if (r.HasHeader("Content-Length")) {
    size_t n = std::stoul(r.Header("Content-Length"));
    if (rest.size() < n) return false;
    r.body = rest.substr(0, n);
    return true;
  }
  // With neither chunking nor a length, only the close marks the end of the body.
  if (!closed) return false;
  r.body = rest;
  return true;
}

}  // namespace

Response ReadResponse(Conn& c, std::chrono::milliseconds timeout) {
  Response r;
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = "timeout";
      return r;
    }
    bool open = c.ReadSome(data, std::min(left, std::chrono::milliseconds(200)));
    // Parsed before the check for a close, since the close itself may complete the answer. After
    // an error, r may still hold a status and headers from a partial parse.
    if (parseResponse(data, !open, r)) return r;
    if (!open) {
      r.error = "closed before a complete answer";
      return r;
    }
  }
}

Response Do(int port, const Call& call, std::chrono::milliseconds timeout) {
  Conn c(port);
  Response r;
  if (!c.Ok()) {
    r.error = "connect failed";
    return r;
  }
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // A POST or PUT with an empty body still sends Content-Length: 0.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
    req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  req += "\r\n" + call.body;
  if (!c.Send(req)) {
    r.error = "send failed";
    return r;
  }
  return ReadResponse(c, timeout);
}

Response Get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  return Do(port, Call{"GET", target, std::move(headers), ""});
}

Response Post(int port, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers) {
  return Do(port, Call{"POST", target, std::move(headers), body});
}

// Returns the data of each complete state event in order, leaving out an unfinished one at the
// end. For "event: state\ndata: {}\n\n" the prefix is 19 long and e is 21, giving "{}", and the
// search resumes at 23.
std::vector<std::string> StateEvents(const std::string& stream) {
  std::vector<std::string> out;
  const std::string start = "event: state\ndata: ";
  size_t p = 0;
  for (;;) {
    size_t s = stream.find(start, p);
    if (s == std::string::npos) break;
    size_t e = stream.find("\n\n", s + start.size());
    if (e == std::string::npos) break;
    out.push_back(stream.substr(s + start.size(), e - s - start.size()));
    p = e + 2;
  }
  return out;
}

}  // namespace testhttp
