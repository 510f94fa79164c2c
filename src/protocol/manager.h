#pragma once
// The protocol manager: the one door to scanners. It probes an address over
// every network protocol at once and merges the answers into one record,
// and it runs a scan with the chosen protocol, falling back to the next one
// when a driver fails before delivering a page.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "activity/logger.h"
#include "base/context.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"

namespace tolvane::protocol {

// A driver's scan entry point (see drivers.h).
using ScanDriver = std::function<model::ScanOutcome(const Context&, const model::ScannerInfo&,
                                                    const model::ScanSettings&, const model::ProgressCallbacks&,
                                                    activity::Logger*)>;

// The probes run by ProbeIPWithPort; NewManager fills them with the real
// drivers. Tests may replace any of them.
struct ProbeSet {
  std::function<bool(const Context&, const std::string& ip, const std::string& hint, model::ScannerInfo&,
                     activity::Logger*)>
      WSD;
  std::function<bool(const Context&, const std::string& ip, int64_t port, model::ScannerInfo&, activity::Logger*)>
      Native;
  std::function<bool(const Context&, const std::string& ip, const std::string& hint, model::ScannerInfo&,
                     activity::Logger*)>
      ESCL;
};

class Manager {
 public:
  std::shared_ptr<activity::Logger> Logger;

  // Protocol name -> driver ("wia", "wsd", "escl", "brother_native").
  std::map<std::string, ScanDriver> Drivers;
  ProbeSet Probes;
  // Port of the device web page whose title names a device (80 on real devices).
  int WebTitlePort = 80;

  // A new record, never absent; nothing answering gives Online false.
  model::ScannerInfo ProbeIPWithPort(const Context& ctx, const std::string& ip, const std::string& wsdHint,
                                     const std::string& esclHint, int64_t nativePort) const;
  model::ScannerInfo ProbeIP(const Context& ctx, const std::string& ip, const std::string& wsdHint) const;

  // The queue's executor. `scanner` may be null.
  model::ScanOutcome Scan(const Context& ctx, const model::ScannerInfo* scanner, const model::ScanSettings& settings,
                          const model::ProgressCallbacks& cb) const;

  // The ordered protocol list a scan of this record with these (normalised) settings tries.
  static std::vector<std::string> ProtocolOrder(const model::ScannerInfo& scanner,
                                                const model::ScanSettings& settings);

  // The device web page title at the address, or "".
  std::string fetchWebTitle(const Context& ctx, const std::string& ip) const;
};

// A manager with every driver wired in; a null log gets a 400-line log.
std::shared_ptr<Manager> NewManager(std::shared_ptr<activity::Logger> log);

}  // namespace tolvane::protocol
