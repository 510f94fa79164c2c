#include "app/hub.h"

#include <chrono>

#include "activity/logger.h"
#include "app/hub_url.h"
#include "base/strings.h"
#include "model/scanner.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/files.h"
#include "storage/store.h"
#ifdef TOLVANE_HAVE_DISCOVERY
#include "discovery/discovery.h"
#endif

namespace tolvane::app {

namespace {

// The listen address of config.json read without opening the store: the
// store refuses a folder it cannot write, yet a user without write rights
// on the service's shared folder must still find the service's port.
std::string listenAddrReadOnly(const std::string& dataDir) {
  std::string dir = dataDir.empty() ? storage::DefaultDataDir() : dataDir;
  auto text = storage::files::ReadFile(storage::files::Join(dir, "config.json"), 16u << 20);
  if (!text) return "";
  auto cfg = storage::DecodeConfig(*text);
  return cfg ? cfg->ListenAddr : "";
}

}  // namespace

int detectConfiguredPort(const std::string& dataDir, const std::string& listen) {
  std::string addr = TrimSpace(listen);
  if (addr.empty()) {
    if (auto st = storage::NewStore(dataDir))
      addr = (*st)->GetConfig().ListenAddr;
    else
      addr = listenAddrReadOnly(dataDir);
  }
  return portOfListenAddr(addr);
}

void seedDemoScanners(storage::Store& store) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  model::ScannerInfo a;
  a.ID = "demo_brother_l2700dwr";
  a.IP = "192.168.1.50";
  a.Name = "Brother Бухгалтерия";
  a.Model = "Brother MFC-L2700DWR";
  a.Manufacturer = "Brother";
  a.Icon = "mfp";
  a.Location = "Каб. 204";
  a.PreferredProtocol = "wsd";
  a.DefaultSource = "platen";
  a.DefaultColorMode = "color";
  a.DefaultPaperSize = "a4";
  a.DefaultDPI = 300;
  a.HasWSD = true;
  a.HasNative54921 = true;
  a.SupportsPlaten = true;
  a.SupportsADF = true;
  a.StatusText = "Готов (Демо)";
  a.DiscoverySource = "Демо-режим";
  a.Online = true;
  a.LastCheckedUnix = now;

  model::ScannerInfo b;
  b.ID = "demo_hp_escl";
  b.IP = "192.168.1.55";
  b.Name = "HP Потоковый АПД";
  b.Model = "HP LaserJet Pro M428fdw";
  b.Manufacturer = "HP";
  b.Icon = "adf";
  b.Location = "Ресепшен";
  b.PreferredProtocol = "escl";
  b.DefaultSource = "adf";
  b.DefaultColorMode = "grayscale";
  b.DefaultPaperSize = "a4";
  b.DefaultDPI = 200;
  b.HasWSD = true;
  b.HasESCL = true;
  b.SupportsPlaten = true;
  b.SupportsADF = true;
  b.SupportsDuplex = true;
  b.StatusText = "Готов (Демо)";
  b.DiscoverySource = "Демо-режим";
  b.Online = true;
  b.LastCheckedUnix = now;

  store.UpsertScanner(a);
  store.UpsertScanner(b);
}

std::string runtimeModeLabel(const std::string& mode) {
  if (mode == "system") return "Общий режим (ProgramData)";
  if (mode == "portable") return "Portable";
  return "Локальный хаб";
}

Result<Hub> buildHub(const HubOptions& o) {
  Hub h;
  auto st = storage::NewStore(o.dataDir);
  if (!st) return Fail(Wrap("init storage", st.error()));
  h.store = *st;
  h.log = activity::NewLogger(o.logLines);
  h.manager = protocol::NewManager(h.log);
  if (o.seedDemo && h.store->ListScanners().empty()) seedDemoScanners(*h.store);

  queue::ScanExecutor exec;
  if (o.demo) {
    exec = queue::demoExecute;
  } else {
    auto mgr = h.manager;
    exec = [mgr](const Context& ctx, const model::ScannerInfo* scanner, const model::ScanSettings& settings,
                 const model::ProgressCallbacks& cb) { return mgr->Scan(ctx, scanner, settings, cb); };
  }
  h.queue = queue::NewSharedQueue(h.store, exec, h.log.get(), o.demo);

  std::string listen = o.listen.empty() ? h.store->GetConfig().ListenAddr : o.listen;
  server::Options so;
#ifdef TOLVANE_HAVE_DISCOVERY
  so.discover = [](const Context& ctx, const protocol::Manager& mgr, bool deep,
                   std::function<void(const std::string&)> progress) {
    return discovery::Discover(ctx, mgr, deep, progress);
  };
#endif
  auto srv = server::New(h.store, h.manager, h.queue, listen, o.demo, std::move(so));
  if (!srv) {
    h.queue->Close();
    return Fail(Wrap("init hub server", srv.error()));
  }
  h.server = *srv;
  return h;
}

}  // namespace tolvane::app
