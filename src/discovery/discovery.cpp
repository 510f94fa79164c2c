// One discovery run: gather candidates side by side (local scanners,
// multicast, in deep mode the sweep), then probe each candidate once.

#include "discovery/discovery.h"

#include <charconv>
#include <thread>

#include "base/strings.h"
#include "discovery/slots.h"
#include "platform/net.h"
#include "protocol/drivers.h"

namespace tolvane::discovery {

namespace {

// The four numbers of a dotted IPv4 address, or false.
bool parseIPv4(std::string_view ip, unsigned (&octets)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (ip.empty() || ip.front() != '.') return false;
      ip.remove_prefix(1);
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(ip.data(), ip.data() + ip.size(), v);
    size_t len = static_cast<size_t>(p - ip.data());
    if (ec != std::errc() || len == 0 || len > 3 || v > 255) return false;
    octets[i] = v;
    ip.remove_prefix(len);
  }
  return ip.empty();
}

}  // namespace

bool IsPrivateIPv4(std::string_view ip) {
  unsigned o[4];
  if (!parseIPv4(ip, o)) return false;
  return platform::IsPrivateIPv4(o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3]);
}

void CandidateSet::addCandidate(const std::string& ip, const std::string& source, const std::string& wsdURL) {
  if (ip.empty() || HasPrefix(ip, "127.")) return;
  std::lock_guard lk(mu_);
  sources_.try_emplace(ip, source);
  if (!wsdURL.empty()) wsd_.try_emplace(ip, wsdURL);
}

std::map<std::string, std::string> CandidateSet::Sources() const {
  std::lock_guard lk(mu_);
  return sources_;
}

std::map<std::string, std::string> CandidateSet::WSDAddresses() const {
  std::lock_guard lk(mu_);
  return wsd_;
}

std::vector<model::ScannerInfo> Discover(const Context& ctx, const protocol::Manager& manager, bool deep,
                                         const ProgressFunc& progress) {
  return Discover(ctx, manager, deep, progress, Options{});
}

std::vector<model::ScannerInfo> Discover(const Context& ctx, const protocol::Manager& manager, bool deep,
                                         const ProgressFunc& progress, const Options& opt) {
  activity::Logger* log = manager.Logger.get();
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  activity::Info(log, "DISCOVERY", "Старт поиска сканеров (WS-Discovery + WIA + deep={})...", deep);
  report("Поиск сканеров (WS-Discovery / WIA)...");

  CandidateSet candidates;
  const CandidateRecorder record = [&candidates](const std::string& ip, const std::string& source,
                                                 const std::string& url) {
    candidates.addCandidate(ip, source, url);
  };
  std::mutex resultsMu;  // guards `results`; never held while probing
  std::map<std::string, model::ScannerInfo> results;

  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      auto local = opt.LocalScanners ? opt.LocalScanners(ctx, log) : protocol::DiscoverLocalWIAScanners(ctx, log);
      std::lock_guard lk(resultsMu);
      for (auto& rec : local) results[rec.ID] = std::move(rec);
    });
    tasks.emplace_back([&] {
      if (opt.Multicast)
        opt.Multicast(ctx, record, log);
      else
        runWSDiscoveryMulticast(ctx, record, log, opt);
    });
    if (deep)
      tasks.emplace_back([&] {
        report("Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)...");
        if (opt.Sweep)
          opt.Sweep(ctx, record, log);
        else
          runSubnetScan(ctx, record, log, opt);
      });
  }  // joins all three

  const auto sources = candidates.Sources();
  const auto wsd = candidates.WSDAddresses();
  if (!sources.empty()) report(fmt::format("Проверка {} найденных устройств...", sources.size()));

  {
    Slots slots(opt.ProbeSlots);
    std::vector<std::jthread> probes;
    probes.reserve(sources.size());
    for (const auto& [ip, source] : sources) {
      auto it = wsd.find(ip);
      std::string url = it == wsd.end() ? std::string() : it->second;
      probes.emplace_back([&, ip, source, url] {
        slots.Acquire(nullptr);
        auto probeCtx = ctx.WithTimeout(opt.ProbeLimit);
        auto rec = opt.Probe ? opt.Probe(probeCtx, ip, url) : manager.ProbeIP(probeCtx, ip, url);
        slots.Release();
        rec.DiscoverySource = source;
        if (!rec.Online) return;
        std::lock_guard lk(resultsMu);
        results[rec.ID] = std::move(rec);
      });
    }
  }  // joins every probe

  std::vector<model::ScannerInfo> out;
  out.reserve(results.size());
  for (auto& [id, rec] : results) out.push_back(std::move(rec));
  activity::Info(log, "DISCOVERY", "Поиск завершён, найдено устройств: {}", out.size());
  return out;
}

}  // namespace tolvane::discovery
