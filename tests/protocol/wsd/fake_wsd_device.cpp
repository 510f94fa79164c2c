#include "fake_wsd_device.h"

#include <algorithm>
#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string FakeRequest::Action() const {
  auto open = Body.find("Action>");
  if (open == std::string::npos) return {};
  open += 7;
  auto close = Body.find('<', open);
  if (close == std::string::npos) return {};
  auto action = Body.substr(open, close - open);
  auto slash = action.rfind('/');
  return slash == std::string::npos ? action : action.substr(slash + 1);
}

struct FakeHTTPServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

FakeHTTPServer::FakeHTTPServer(const std::string& ip, Handler handler)
    : ip_(ip), handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address(ip), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { serve(); });
}

FakeHTTPServer::~FakeHTTPServer() {
  stop_ = true;
  {
    // Wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address(ip_), port_), ec);
  }
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  for (auto& w : workers_) w.join();
}

std::string FakeHTTPServer::BaseURL() const { return fmt::format("http://{}:{}", ip_, port_); }

void FakeHTTPServer::serve() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*sock, ec);
    if (stop_) return;
    if (ec) continue;
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, sock] { handle(sock); });
  }
}

void FakeHTTPServer::handle(std::shared_ptr<void> opaque) {
  auto& sock = *static_cast<tcp::socket*>(opaque.get());
  boost::system::error_code ec;
  asio::streambuf buf;
  size_t headerEnd = asio::read_until(sock, buf, "\r\n\r\n", ec);
  if (ec) return;
  std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::string head = data.substr(0, headerEnd);
  std::string rest = data.substr(headerEnd);

  FakeRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.find(' ', sp1 + 1);
  req.Method = requestLine.substr(0, sp1);
  req.Path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    auto line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) req.Headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  size_t length = 0;
  if (auto cl = req.Header("content-length"); !cl.empty()) length = std::stoul(cl);
  if (lower(req.Header("expect")) == "100-continue" && rest.size() < length)
    asio::write(sock, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  if (rest.size() < length) {
    std::string more(length - rest.size(), '\0');
    asio::read(sock, asio::buffer(more), ec);
    if (ec) return;
    rest += more;
  }
  req.Body = rest.substr(0, length);

  FakeResponse resp = handler_(req);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
  }
  if (resp.Stall) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop_.load(); });
    return;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.Status, reasonPhrase(resp.Status));
  if (!resp.ContentType.empty()) out += fmt::format("Content-Type: {}\r\n", resp.ContentType);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", resp.Body.size());
  out += resp.Body;
  asio::write(sock, asio::buffer(out), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

std::vector<FakeRequest> FakeHTTPServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeHTTPServer::RequestsWithAction(const std::string& action) const {
  std::vector<FakeRequest> out;
  for (auto& r : Requests())
    if (r.Action() == action) out.push_back(r);
  return out;
}

bool FakeHTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

struct FakeUDPResponder::Impl {
  asio::io_context io;
  udp::socket sock{io};
  udp::socket other{io};
};

FakeUDPResponder::FakeUDPResponder(const std::string& ip, std::vector<UDPReply> replies)
    : ip_(ip), replies_(std::move(replies)), impl_(std::make_unique<Impl>()) {
  udp::endpoint ep(asio::ip::make_address(ip), 0);
  impl_->sock.open(udp::v4());
  impl_->sock.bind(ep);
  impl_->other.open(udp::v4());
  impl_->other.bind(ep);
  port_ = impl_->sock.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeUDPResponder::~FakeUDPResponder() {
  stop_ = true;
  boost::system::error_code ec;
  udp::socket poke(impl_->io);
  poke.open(udp::v4(), ec);
  poke.send_to(asio::buffer(std::string("stop")), udp::endpoint(asio::ip::make_address(ip_), port_), 0, ec);
  thread_.join();
}

void FakeUDPResponder::serve() {
  auto buf = std::make_unique<std::array<char, 65536>>();
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = impl_->sock.receive_from(asio::buffer(*buf), from, 0, ec);
    if (stop_) return;
    if (ec) continue;
    {
      std::lock_guard lk(mu_);
      received_.emplace_back(buf->data(), n);
    }
    for (const auto& r : replies_) {
      auto& s = r.FromOtherPort ? impl_->other : impl_->sock;
      s.send_to(asio::buffer(r.Data), from, 0, ec);
    }
  }
}

std::vector<std::string> FakeUDPResponder::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

uint16_t ClosedPort(const std::string& ip) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

std::string SoapEnvelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope")"
         R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
         R"( xmlns:wscn="http://schemas.microsoft.com/windows/2006/08/wdp/scan">)"
         "\n<soap:Header><wsa:Action>http://example/Response</wsa:Action></soap:Header>\n<soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

std::string SoapFault(const std::string& code, const std::string& subcode, const std::string& reason) {
  return SoapEnvelope(fmt::format(
      "<soap:Fault><soap:Code><soap:Value>{}</soap:Value><soap:Subcode><soap:Value>{}</soap:Value></soap:Subcode>"
      "</soap:Code><soap:Reason><soap:Text xml:lang=\"en\">{}</soap:Text></soap:Reason></soap:Fault>",
      code, subcode, reason));
}

std::string CreateScanJobResponse(const std::string& jobId, const std::string& token, const std::string& source,
                                  const std::string& images) {
  return SoapEnvelope(fmt::format(
      "<wscn:CreateScanJobResponse><wscn:JobId>{}</wscn:JobId><wscn:JobToken>{}</wscn:JobToken>"
      "<wscn:ImageInformation><wscn:MediaFrontImageInfo><wscn:PixelsPerLine>2480</wscn:PixelsPerLine>"
      "</wscn:MediaFrontImageInfo></wscn:ImageInformation><wscn:DocumentFinalParameters>"
      "<wscn:Format>jfif</wscn:Format><wscn:ImagesToTransfer>{}</wscn:ImagesToTransfer>"
      "<wscn:InputSource>{}</wscn:InputSource></wscn:DocumentFinalParameters></wscn:CreateScanJobResponse>",
      jobId, token, images, source));
}

std::string FakeJPEG(size_t size, char fill) {
  if (size < 6) size = 6;
  std::string s = "\xFF\xD8\xFF\xE0";
  s.append(size - 6, fill);
  s += "\xFF\xD9";
  return s;
}

FakeResponse MultipartImage(const std::string& image, const std::string& imageType) {
  const std::string boundary = "uuid:0f1e2d3c";
  std::string body = "--" + boundary + "\r\nContent-Type: application/xop+xml; type=\"application/soap+xml\"\r\n" +
                     "Content-ID: <soap>\r\n\r\n" +
                     SoapEnvelope("<wscn:RetrieveImageResponse><wscn:ScanData><xop:Include "
                                  "href=\"cid:image\"/></wscn:ScanData></wscn:RetrieveImageResponse>") +
                     "\r\n--" + boundary + "\r\n";
  if (!imageType.empty()) body += "Content-Type: " + imageType + "\r\n";
  body += "Content-ID: <image>\r\n\r\n" + image + "\r\n--" + boundary + "--\r\n";
  FakeResponse r;
  r.ContentType = "multipart/related; type=\"application/xop+xml\"; boundary=\"" + boundary +
                  "\"; start=\"<soap>\"; start-info=\"application/soap+xml\"";
  r.Body = std::move(body);
  return r;
}

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string MaskUUIDs(const std::string& s, int* count) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string out;
  int n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 5, "uuid:") == 0 && i + 41 <= s.size()) {
      bool ok = true;
      for (size_t k = 0; k < 36 && ok; ++k) {
        char c = s[i + 5 + k];
        ok = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : isHex(c);
      }
      ok = ok && s[i + 5 + 14] == '4';  // version 4
      if (ok) {
        out += "uuid:X";
        i += 41;
        ++n;
        continue;
      }
    }
    out += s[i++];
  }
  if (count) *count = n;
  return out;
}

}  // namespace tolvane::testing
