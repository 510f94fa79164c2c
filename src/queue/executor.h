#pragma once
// The function the queue calls to perform one scan, and the demo one.

#include <chrono>
#include <functional>

#include "base/context.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"

namespace tolvane::queue {

// Performs one scan. Contract: OnStatus whenever it likes; OnPage once per
// page in page order from one task at a time, stopping with that error when
// OnPage fails; returns soon after the context is cancelled; reports the
// pages it delivered and an error when the scan failed. The profile is a
// fresh copy and may be null.
using ScanExecutor = std::function<model::ScanOutcome(const Context&, const model::ScannerInfo*,
                                                      const model::ScanSettings&, const model::ProgressCallbacks&)>;

// The demo executor: 3 synthetic pages from a feeder source ("adf",
// "adf_duplex"), 1 otherwise, each after a wait of 900 ms.
model::ScanOutcome demoExecute(const Context& ctx, const model::ScannerInfo* profile,
                               const model::ScanSettings& settings, const model::ProgressCallbacks& cb);

// The demo executor with another wait per page (tests use a short one).
ScanExecutor DemoExecutor(std::chrono::milliseconds pageWait);

}  // namespace tolvane::queue
