// Placeholder until the Brother native driver lands: the port never answers.
#include "protocol/drivers.h"

namespace tolvane::protocol {

bool ProbeBrotherNative(const Context&, const std::string&, int64_t, model::ScannerInfo&, activity::Logger*) {
  return false;
}
model::ScanOutcome ScanBrotherNative(const Context&, const model::ScannerInfo&, const model::ScanSettings&,
                                     const model::ProgressCallbacks&, activity::Logger*) {
  return {0, Error("Brother: драйвер недоступен")};
}

}  // namespace tolvane::protocol
