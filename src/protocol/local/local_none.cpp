// Builds without WIA and without SANE have no local scanners.

#if !defined(_WIN32) && !defined(TOLVANE_HAVE_SANE)

#include "protocol/drivers.h"
#include "protocol/local/local.h"

namespace tolvane::protocol {

std::vector<model::ScannerInfo> DiscoverLocalWIAScanners(const Context&, activity::Logger*) { return {}; }

model::ScanOutcome ScanWIA(const Context&, const model::ScannerInfo& scanner, const model::ScanSettings&,
                           const model::ProgressCallbacks&, activity::Logger*) {
  // The empty ID is tested first, so a record without one gets the same error text as in the
  // Windows and SANE builds; on either path the page count is 0 and no callback runs.
  if (scanner.WIADeviceID.empty()) return {0, Error("не указан WIADeviceID")};
  return {0, Error("локальные сканеры недоступны: программа собрана без SANE")};
}

}  // namespace tolvane::protocol

#endif
