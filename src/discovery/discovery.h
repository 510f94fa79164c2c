#pragma once
// LAN discovery: candidate addresses from WS-Discovery multicast and, in
// deep mode, a quick TCP sweep of the hub's own /24 network; the scanners
// attached to the hub machine; then every candidate probed through the
// protocol manager. Discovery stores nothing; it returns what answered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "activity/logger.h"
#include "base/context.h"
#include "model/scanner.h"
#include "protocol/manager.h"
#include "platform/net.h"

namespace tolvane::discovery {

using std::chrono::milliseconds;

inline constexpr std::string_view kSourceWSDiscovery = "WS-Discovery";
inline constexpr std::string_view kSourceBrother = "Подсеть (Brother 54921)";
inline constexpr std::string_view kSourceWSD5357 = "Подсеть (WSD 5357)";

// True for a dotted IPv4 address in one of the three private ranges.
bool IsPrivateIPv4(std::string_view ip);

// Records a candidate address with its source label and WSD device address
// (may be empty). Safe to call from several tasks at once.
using CandidateRecorder =
    std::function<void(const std::string& ip, const std::string& source, const std::string& wsdURL)>;
using ProgressFunc = std::function<void(const std::string&)>;

// Everything a run reaches outside itself, so that tests can point it at
// network namespaces and fakes of their own. The defaults are the real ones.
struct Options {
  std::string MulticastGroup = "239.255.255.250";
  uint16_t MulticastPort = 3702;
  milliseconds MulticastWindow{2600};  // listening time after the first send
  milliseconds ResendAfter{500};       // the one repeat of the Probe
  milliseconds ReadWait{400};          // one wait for a datagram

  uint16_t BrotherPort = 54921;
  uint16_t WSDPort = 5357;
  milliseconds BrotherConnectLimit{260};
  milliseconds WSDConnectLimit{180};
  int SweepSlots = 48;

  int ProbeSlots = 8;
  milliseconds ProbeLimit{6000};

  // The addresses whose /24 network the sweep covers (the first one only).
  std::function<std::vector<std::string>()> Addresses = platform::LocalIPv4Addresses;
  // The candidate sources; empty = the real multicast and sweep below.
  std::function<void(const Context&, const CandidateRecorder&, activity::Logger*)> Multicast;
  std::function<void(const Context&, const CandidateRecorder&, activity::Logger*)> Sweep;
  // Scanners attached to the hub machine; empty = the local driver's listing.
  std::function<std::vector<model::ScannerInfo>(const Context&, activity::Logger*)> LocalScanners;
  // One address probe; empty = the manager's ProbeIP.
  std::function<model::ScannerInfo(const Context&, const std::string& ip, const std::string& wsdURL)> Probe;
};

// One discovery run. The order of the returned records is not defined. The
// progress callback may be absent; in deep mode it is also called from the
// sweep task.
std::vector<model::ScannerInfo> Discover(const Context& ctx, const protocol::Manager& manager, bool deep,
                                         const ProgressFunc& progress);
std::vector<model::ScannerInfo> Discover(const Context& ctx, const protocol::Manager& manager, bool deep,
                                         const ProgressFunc& progress, const Options& opt);

// Sends a WS-Discovery Probe to the multicast group (twice) and records
// every answering sender for the length of the listening window.
void runWSDiscoveryMulticast(const Context& ctx, const CandidateRecorder& record, activity::Logger* log,
                             const Options& opt = {});
// Tries TCP 54921, then 5357, on every host of the first local address's /24
// network except the hub itself; records the hosts that accept.
void runSubnetScan(const Context& ctx, const CandidateRecorder& record, activity::Logger* log,
                   const Options& opt = {});

// The candidates of one run: the first label and the first non-empty WSD
// address per address; empty and 127.x addresses are ignored.
class CandidateSet {
 public:
  void addCandidate(const std::string& ip, const std::string& source, const std::string& wsdURL);
  std::map<std::string, std::string> Sources() const;
  std::map<std::string, std::string> WSDAddresses() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::string> wsd_;
};

}  // namespace tolvane::discovery
