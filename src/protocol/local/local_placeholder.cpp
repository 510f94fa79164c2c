// Placeholder until local scanners land: none are attached.
#include "protocol/drivers.h"

namespace tolvane::protocol {

model::ScanOutcome ScanWIA(const Context&, const model::ScannerInfo&, const model::ScanSettings&,
                           const model::ProgressCallbacks&, activity::Logger*) {
  return {0, Error("Локальные сканеры недоступны")};
}
std::vector<model::ScannerInfo> DiscoverLocalWIAScanners(const Context&, activity::Logger*) { return {}; }

}  // namespace tolvane::protocol
