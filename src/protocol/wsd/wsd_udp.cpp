// The unicast WS-Discovery probe: one Probe to the device's discovery port
// and its one ProbeMatch answer, under one deadline.

#include <array>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {

namespace asio = boost::asio;
using asio::ip::udp;

std::vector<std::string> probeWSDUnicastUDP(std::string_view address, milliseconds limit, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec || limit.count() <= 0) return {};

  asio::io_context io;
  udp::socket sock(io);
  sock.open(udp::v4(), ec);
  if (ec) return {};
  // Connected, so only datagrams from the device's discovery port are read.
  sock.connect(udp::endpoint(ip, port), ec);
  if (ec) return {};

  const std::string probe = BuildWSDiscoveryProbeXML();
  auto buf = std::make_unique<std::array<char, 16384>>();
  size_t received = 0;
  bool gotAnswer = false;

  asio::steady_timer deadline(io, limit);
  deadline.async_wait([&](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    if (!e) sock.close(ignored);  // aborts whatever is still pending
  });

  sock.async_send(asio::buffer(probe), [&](const boost::system::error_code& e, size_t) {
    if (e) {
      deadline.cancel();
      return;
    }
    sock.async_receive(asio::buffer(*buf), [&](const boost::system::error_code& re, size_t n) {
      deadline.cancel();
      if (!re) {
        received = n;
        gotAnswer = true;
      }
    });
  });

  io.run();
  boost::system::error_code ignored;
  sock.close(ignored);
  if (!gotAnswer || received == 0) return {};
  return ParseXAddrs(std::string_view(buf->data(), received));
}

}  // namespace tolvane::protocol::wsd
