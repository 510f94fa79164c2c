// Temporary bodies so the library links while the toolbox is written.
#include "protocol/http.h"
#include "protocol/manager.h"
#include "protocol/multipart.h"
#include "protocol/urls.h"
#include "protocol/xml.h"
#include "protocol/escl/escl.h"
#include "protocol/drivers.h"

namespace tolvane::protocol {
model::ScannerInfo Manager::ProbeIPWithPort(const Context&, const std::string&, const std::string&,
                                            const std::string&, int64_t) const {
  return {};
}
model::ScannerInfo Manager::ProbeIP(const Context&, const std::string&, const std::string&) const { return {}; }
model::ScanOutcome Manager::Scan(const Context&, const model::ScannerInfo*, const model::ScanSettings&,
                                 const model::ProgressCallbacks&) const {
  return {0, Error("not yet available")};
}
std::vector<std::string> Manager::ProtocolOrder(const model::ScannerInfo&, const model::ScanSettings&) { return {}; }
std::string Manager::fetchWebTitle(const Context&, const std::string&) const { return {}; }
std::shared_ptr<Manager> NewManager(std::shared_ptr<activity::Logger> log) {
  auto m = std::make_shared<Manager>();
  m->Logger = log ? log : activity::NewLogger(400);
  return m;
}
bool ProbeESCL(const Context&, const std::string&, const std::string&, model::ScannerInfo&, activity::Logger*) {
  return false;
}
model::ScanOutcome ScanESCL(const Context&, const model::ScannerInfo&, const model::ScanSettings&,
                            const model::ProgressCallbacks&, activity::Logger*) {
  return {0, Error("eSCL: not yet available")};
}
}  // namespace tolvane::protocol
