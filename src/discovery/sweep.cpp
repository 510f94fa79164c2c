// The deep sweep: a bare TCP connect to the Brother native port, then to
// the WSD host port, on every host of the hub's own /24 network. Nothing
// is sent; an accepted connection is enough to make the host a candidate.

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discovery/discovery.h"
#include "discovery/slots.h"

namespace tolvane::discovery {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// True when a TCP connection to ip:port is accepted within the limit.
bool accepts(const std::string& ip, uint16_t port, milliseconds limit) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) return false;
  asio::io_context io;
  tcp::socket sock(io);
  bool done = false;
  boost::system::error_code result;
  sock.async_connect(tcp::endpoint(addr, port), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  io.run_for(limit);
  boost::system::error_code ignored;
  if (!done) {
    sock.close(ignored);  // aborts the attempt
    io.restart();
    io.run();
    return false;
  }
  sock.close(ignored);
  return !result;
}

}  // namespace

void runSubnetScan(const Context& ctx, const CandidateRecorder& record, activity::Logger* log, const Options& opt) {
  const auto addrs = opt.Addresses ? opt.Addresses() : platform::LocalIPv4Addresses();
  if (addrs.empty()) return;
  const std::string& own = addrs.front();
  auto dot = own.rfind('.');
  if (dot == std::string::npos) return;
  const std::string prefix = own.substr(0, dot + 1);
  activity::Info(log, "DISCOVERY", "Быстрый скан {}1-254 (порт 54921 и 80/eSCL)...", prefix);

  Slots slots(opt.SweepSlots);
  std::vector<std::jthread> tasks;
  tasks.reserve(254);
  for (int host = 1; host <= 254; ++host) {
    std::string ip = prefix + std::to_string(host);
    if (ip == own) continue;
    tasks.emplace_back([&, ip] {
      if (!slots.Acquire(&ctx)) return;
      if (accepts(ip, opt.BrotherPort, opt.BrotherConnectLimit))
        record(ip, std::string(kSourceBrother), "");
      else if (accepts(ip, opt.WSDPort, opt.WSDConnectLimit))
        record(ip, std::string(kSourceWSD5357), "");
      slots.Release();
    });
  }
}

}  // namespace tolvane::discovery
