#pragma once
// Entry points of the protocol drivers, as the protocol manager calls them.
// Each driver folder implements its own functions.

#include <cstdint>
#include <string>
#include <vector>

#include "activity/logger.h"
#include "base/context.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"

namespace tolvane::protocol {

// Probes fill the fresh record `rec` and return true when the protocol answered.
bool ProbeESCL(const Context& ctx, const std::string& ip, const std::string& baseHint, model::ScannerInfo& rec,
               activity::Logger* log);
bool ProbeWSD(const Context& ctx, const std::string& ip, const std::string& deviceHint, model::ScannerInfo& rec,
              activity::Logger* log);
bool ProbeBrotherNative(const Context& ctx, const std::string& ip, int64_t port, model::ScannerInfo& rec,
                        activity::Logger* log);

// Scans take normalised settings and report through the callbacks.
model::ScanOutcome ScanESCL(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                            const model::ProgressCallbacks& cb, activity::Logger* log);
model::ScanOutcome ScanWSD(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log);
model::ScanOutcome ScanBrotherNative(const Context& ctx, const model::ScannerInfo& scanner,
                                     const model::ScanSettings& settings, const model::ProgressCallbacks& cb,
                                     activity::Logger* log);
model::ScanOutcome ScanWIA(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log);

// Scanners attached to the hub machine, as profiles.
std::vector<model::ScannerInfo> DiscoverLocalWIAScanners(const Context& ctx, activity::Logger* log);

}  // namespace tolvane::protocol
