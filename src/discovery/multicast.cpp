// WS-Discovery multicast: one Probe to the group, sent twice (datagrams get
// lost), then every answer within the listening window names a candidate.

#include <array>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/discovery.h"
#include "protocol/wsd/wsd.h"

namespace tolvane::discovery {

namespace asio = boost::asio;
using asio::ip::udp;

void runWSDiscoveryMulticast(const Context& ctx, const CandidateRecorder& record, activity::Logger* log,
                             const Options& opt) {
  asio::io_context io;
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    activity::Warn(log, "DISCOVERY", "UDP listen error: {}", ec.message());
    return;
  }
  udp::endpoint group(asio::ip::make_address(opt.MulticastGroup, ec), opt.MulticastPort);
  if (ec) {
    activity::Warn(log, "DISCOVERY", "UDP listen error: {}", ec.message());
    return;
  }

  // One message for both sends: the repeat carries the same identifier.
  const std::string probe = protocol::BuildWSDiscoveryProbeXML();
  boost::system::error_code ignored;
  sock.send_to(asio::buffer(probe), group, 0, ignored);
  const auto end = Clock::now() + opt.MulticastWindow;
  const auto resendAt = Clock::now() + opt.ResendAfter;
  bool resent = false;

  auto buf = std::make_unique<std::array<char, 16384>>();
  while (Clock::now() < end) {
    if (ctx.Done()) break;
    if (!resent && Clock::now() >= resendAt) {
      sock.send_to(asio::buffer(probe), group, 0, ignored);
      resent = true;
    }

    udp::endpoint from;
    size_t received = 0;
    bool done = false;
    boost::system::error_code rec;
    sock.async_receive_from(asio::buffer(*buf), from, [&](const boost::system::error_code& e, size_t n) {
      done = true;
      rec = e;
      received = n;
    });
    auto wait = std::min<Clock::duration>(opt.ReadWait, end - Clock::now());
    if (!resent) wait = std::min<Clock::duration>(wait, std::max<Clock::duration>(resendAt - Clock::now(), {}));
    io.restart();
    io.run_for(wait);
    if (!done) {
      sock.cancel(ignored);
      io.restart();
      io.run();  // lets the aborted receive finish
      // A datagram may have completed the read just before the cancel.
      if (rec || !done) continue;
    }
    if (rec || received == 0) continue;

    auto addrs = protocol::ParseXAddrs(std::string_view(buf->data(), received));
    auto sender = from.address();
    if (!sender.is_v4()) continue;
    record(sender.to_string(), std::string(kSourceWSDiscovery), addrs.empty() ? std::string() : addrs.front());
  }
  sock.close(ignored);
}

}  // namespace tolvane::discovery
