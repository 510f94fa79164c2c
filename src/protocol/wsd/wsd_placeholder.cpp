// Placeholder until the WSD driver lands: WSD never answers.
#include "protocol/drivers.h"

namespace tolvane::protocol {

bool ProbeWSD(const Context&, const std::string&, const std::string&, model::ScannerInfo&, activity::Logger*) {
  return false;
}
model::ScanOutcome ScanWSD(const Context&, const model::ScannerInfo&, const model::ScanSettings&,
                           const model::ProgressCallbacks&, activity::Logger*) {
  return {0, Error("WSD: драйвер недоступен")};
}

}  // namespace tolvane::protocol
