#pragma once
// eSCL driver internals: the pure builders and parsers and the scan loop's
// tunables. The manager calls the entry points in protocol/drivers.h.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/logger.h"
#include "base/context.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"

namespace tolvane::protocol::escl {

// Fills the record from a ScannerCapabilities answer.
void parseESCLCapabilities(std::string_view caps, model::ScannerInfo& rec);

// The scan-settings document posted to <base>/ScanJobs (one line).
std::string buildESCLSettingsXML(const model::ScannerInfo& scanner, const model::ScanSettings& settings);

// Candidate base URLs of a probe, in order, without duplicates.
struct ProbeOptions {
  std::chrono::milliseconds Timeout{3000};
  int AltHTTPPort = 8080;  // second plain-HTTP candidate
};
std::vector<std::string> probeCandidates(const std::string& ip, const std::string& hint, const ProbeOptions& o);

bool ProbeESCLWithOptions(const Context& ctx, const std::string& ip, const std::string& hint, model::ScannerInfo& rec,
                          activity::Logger* log, const ProbeOptions& o);

// Limits of one scan job; the defaults are the device-facing values.
struct ScanOptions {
  std::chrono::milliseconds ExchangeTimeout{120000};  // one exchange (one page transfer)
  std::chrono::milliseconds BusyWait{1000};           // pause after a 503
  int MaxBusyAttempts = 15;                           // NextDocument tries per page
  std::chrono::milliseconds DeleteTimeout{3000};      // the final DELETE, independent of the job
  int64_t MaxBodyBytes = 0;                           // 0: the client's default
};

model::ScanOutcome ScanESCLWithOptions(const Context& ctx, const model::ScannerInfo& scanner,
                                       const model::ScanSettings& settings, const model::ProgressCallbacks& cb,
                                       activity::Logger* log, const ScanOptions& o);

// Length conversions, rounding half up.
int64_t thousandthsFrom300ths(int64_t n);
int64_t threeHundredthsFromThousandths(int64_t t);
int64_t threeHundredthsFromMM(int64_t mm);

}  // namespace tolvane::protocol::escl
