/*
 * Chooses the protocol for a scan and finds out which protocols a device answers. A scan walks the
 * list from ProtocolOrder and calls the driver registered under each name until one succeeds or
 * fails in a way that rules out another try. A probe asks three network protocols and the device's
 * web page at the same time, then merges the answers into one record, whose Has flags decide the
 * order of later scans. NewManager fills the driver table and the probe hooks that these two paths
 * call; an empty hook counts as no answer.
 */
#include "protocol/manager.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "protocol/drivers.h"
#include "protocol/http.h"
#include "protocol/xml.h"

namespace tolvane::protocol {
namespace {

constexpr int64_t kBrotherDefaultPort = 54921;
// Also serves as a mark: a name that still starts with this was not supplied by any probe and may
// be replaced by the web page title.
constexpr std::string_view kPlaceholderNamePrefix = "Сканер (";

// Ports 0 and 54921 both give false, 9000 gives true.
bool customNativePort(const model::ScannerInfo& s) { return s.NativePort > 0 && s.NativePort != kBrotherDefaultPort; }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A protocol named in the settings is tried alone, with no fallback. For "auto" the order follows
// the Has flags. With WSD and native both present, port 54921 gives wsd, brother_native, while
// port 9000 gives brother_native, wsd. The result is never empty.
std::vector<std::string> Manager::ProtocolOrder(const model::ScannerInfo& s, const model::ScanSettings& settings) {
  if (settings.Protocol != "auto") return {settings.Protocol};
  const bool custom = customNativePort(s);
  std::vector<std::string> order;
  if (s.HasWIA) order.push_back("wia");
  if (custom && s.HasNative54921) order.push_back("brother_native");
  if (s.HasWSD) order.push_back("wsd");
  if (!custom && s.HasNative54921) order.push_back("brother_native");
  if (s.HasESCL) order.push_back("escl");
  if (!order.empty()) return order;
  // No flag is set, so nothing is known to work: try the network protocols in turn, unless the
  // record names a preferred one, which is then tried alone.
  if (s.PreferredProtocol.empty() || s.PreferredProtocol == "auto") {
    if (custom) return {"brother_native", "wsd", "escl"};
    return {"wsd", "brother_native", "escl"};
  }
  return {s.PreferredProtocol};
}

model::ScanOutcome Manager::Scan(const Context& ctx, const model::ScannerInfo* scanner,
                                 const model::ScanSettings& in, const model::ProgressCallbacks& cb) const {
  if (!scanner) return {0, Error("сканер не выбран")};
  model::ScanSettings settings = in;
  settings.Normalize();
  activity::Logger* log = Logger.get();

  const std::vector<std::string> order = ProtocolOrder(*scanner, settings);
  std::optional<Error> last;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i];
    if (ctx.Done()) return {0, Error("сканирование отменено", ErrorKind::Canceled)};

    // Written by the driver's task (this one) through the wrapper, read after it returns.
    bool delivered = false;
    model::ProgressCallbacks wrapped;
    wrapped.OnStatus = cb.OnStatus;
    wrapped.OnPage = [&delivered, &cb](const model::ScannedPage& p) -> Result<void> {
      // Set before the callback runs, so a page counts as delivered even when the callback fails.
      delivered = true;
      return cb.Page(p);
    };

    model::ScanOutcome out;
    auto it = Drivers.find(name);
    // An unregistered name is treated like a failed driver, so the next protocol still gets its
    // turn.
    if (it == Drivers.end() || !it->second)
      out = {0, Errorf("неизвестный протокол: {}", name)};
    else
      out = it->second(ctx, *scanner, settings, wrapped, log);
    if (out.Ok()) return out;

    // Another protocol is tried only if it could help and do no harm. After a delivered page a new
    // attempt would send pages twice, and a device state such as an empty feeder is the same over
    // any protocol.
    const bool fallBack = !ctx.Done() && !delivered && !IsDeviceStateError(*out.Err);
    if (!fallBack) return out;
    last = out.Err;
    if (i + 1 < order.size()) {
      const std::string& next = order[i + 1];
      activity::Warn(log, "SCAN", "Протокол {} не сработал ({}), пробуем {}...", name, out.Err->Text(), next);
      cb.Status(fmt::format("Переключение на протокол {}...", next));
    }
  }
  if (!last) last = Errorf("неизвестный протокол: {}", settings.Protocol);
  return {0, last};
}

std::string Manager::fetchWebTitle(const Context& ctx, const std::string& ip) const {
  HTTPClient client = NewScannerHTTPClient(std::chrono::seconds(2));
  std::string host = ip;
  if (WebTitlePort > 0 && WebTitlePort != 80) host = fmt::format("{}:{}", ip, WebTitlePort);
  for (const char* path : {"/general/status.html", "/"}) {
    HTTPResponse r = DoHTTP(ctx, client, "GET", fmt::format("http://{}{}", host, path));
    if (!r.Ok() || r.Status != 200) continue;
    std::string title = FindPageTitle(r.Body);
    // The size is in bytes: in UTF-8 a title of 40 Cyrillic letters takes 80 and is already
    // refused. A refused or empty title moves on to the next path.
    if (!title.empty() && title.size() < 80) return title;
  }
  return {};
}

model::ScannerInfo Manager::ProbeIPWithPort(const Context& ctx, const std::string& rawIP, const std::string& wsdHint,
                                            const std::string& esclHint, int64_t nativePort) const {
  const std::string ip = TrimSpace(rawIP);
  const int64_t port = nativePort > 0 ? nativePort : kBrotherDefaultPort;
  activity::Logger* log = Logger.get();

  model::ScannerInfo out;
  out.IP = ip;
  out.Name = fmt::format("{}{})", kPlaceholderNamePrefix, ip);
  out.NativePort = port;
  // Platen and feeder are assumed until a probe that answers says otherwise, so a silent device
  // keeps both.
  out.SupportsPlaten = true;
  out.SupportsADF = true;
  out.LastCheckedUnix = unixNow();
  out.EnsureDefaults();

  activity::Info(log, "PROBE", "Проверка {} (WSD + Brother TCP:{} + eSCL)...", ip, port);

  model::ScannerInfo wsdRec, nativeRec, esclRec;
  wsdRec.IP = nativeRec.IP = esclRec.IP = ip;
  nativeRec.NativePort = port;
  wsdRec.EnsureDefaults();
  nativeRec.EnsureDefaults();
  esclRec.EnsureDefaults();
  bool wsdOK = false, nativeOK = false, esclOK = false;
  std::string title;

  // Each task writes only its own record and flag; the merge below reads them
  // after all four have been joined.
  {
    // The jthread destructors join at the closing brace, so the probe takes about as long as its
    // slowest task, not the sum of all four.
    std::jthread tw([&] {
      if (Probes.WSD) wsdOK = Probes.WSD(ctx, ip, wsdHint, wsdRec, log);
    });
    std::jthread tn([&] {
      if (Probes.Native) nativeOK = Probes.Native(ctx, ip, port, nativeRec, log);
    });
    std::jthread te([&] {
      if (Probes.ESCL) esclOK = Probes.ESCL(ctx, ip, esclHint, esclRec, log);
    });
    std::jthread tt([&] { title = fetchWebTitle(ctx, ip); });
  }

  // WSD has the first say: when it answers, the other two add only their flag and their port or
  // address. Empty texts and lists are not copied, so the defaults above survive.
  if (wsdOK) {
    out.HasWSD = true;
    out.WSDDeviceURL = wsdRec.WSDDeviceURL;
    out.WSDScanURL = wsdRec.WSDScanURL;
    out.SupportsPlaten = wsdRec.SupportsPlaten;
    out.SupportsADF = wsdRec.SupportsADF;
    out.SupportsDuplex = wsdRec.SupportsDuplex;
    out.MaxPlatenWidth1000 = wsdRec.MaxPlatenWidth1000;
    out.MaxPlatenHeight1000 = wsdRec.MaxPlatenHeight1000;
    out.MaxADFWidth1000 = wsdRec.MaxADFWidth1000;
    out.MaxADFHeight1000 = wsdRec.MaxADFHeight1000;
    if (!wsdRec.SupportedDPIs.empty()) out.SupportedDPIs = wsdRec.SupportedDPIs;
    if (!wsdRec.Model.empty()) out.Model = wsdRec.Model;
    if (!wsdRec.Name.empty()) out.Name = wsdRec.Name;
    if (!wsdRec.Manufacturer.empty()) out.Manufacturer = wsdRec.Manufacturer;
    if (!wsdRec.Serial.empty()) out.Serial = wsdRec.Serial;
    out.StatusText = wsdRec.StatusText;
  }
  if (nativeOK) {
    out.HasNative54921 = true;
    out.NativePort = nativeRec.NativePort;
    // These values hold only if eSCL is silent too, since its block comes later and overwrites
    // them. With native and eSCL answering but not WSD, the feeder flag and the status text come
    // from eSCL.
    if (!wsdOK) {
      out.SupportsADF = nativeRec.SupportsADF;
      out.MaxPlatenWidth1000 = nativeRec.MaxPlatenWidth1000;
      out.MaxPlatenHeight1000 = nativeRec.MaxPlatenHeight1000;
      out.StatusText = nativeRec.StatusText;
    }
  }
  if (esclOK) {
    out.HasESCL = true;
    out.ESCLBaseURL = esclRec.ESCLBaseURL;
    if (!wsdOK) {
      out.SupportsPlaten = esclRec.SupportsPlaten;
      out.SupportsADF = esclRec.SupportsADF;
      out.SupportsDuplex = esclRec.SupportsDuplex;
      out.MaxPlatenWidth1000 = esclRec.MaxPlatenWidth1000;
      out.MaxPlatenHeight1000 = esclRec.MaxPlatenHeight1000;
      out.MaxADFWidth1000 = esclRec.MaxADFWidth1000;
      out.MaxADFHeight1000 = esclRec.MaxADFHeight1000;
      if (!esclRec.SupportedDPIs.empty()) out.SupportedDPIs = esclRec.SupportedDPIs;
      if (!esclRec.Model.empty()) out.Model = esclRec.Model;
      if (!esclRec.Name.empty()) out.Name = esclRec.Name;
      out.StatusText = "Готов (eSCL)";
    }
  }
  // The title only fills gaps: a model or name reported by a probe stays. This must come before
  // the generated model below, which would otherwise leave no gap.
  if (!title.empty()) {
    if (out.Model.empty()) out.Model = title;
    if (HasPrefix(out.Name, kPlaceholderNamePrefix)) out.Name = title;
  }
  if (out.Model.empty()) out.Model = fmt::format("Сетевой сканер {}", ip);
  // A web page title alone does not make the device online; a scan protocol has to be present.
  out.Online = out.HasWSD || out.HasNative54921 || out.HasESCL || out.HasWIA;
  if (!out.Online) out.StatusText = "Не отвечает";

  activity::Info(log, "PROBE", "Результат {}: WSD={}, 54921={}, eSCL={}, model={}", ip, out.HasWSD,
                 out.HasNative54921, out.HasESCL, out.Model);
  return out;
}

model::ScannerInfo Manager::ProbeIP(const Context& ctx, const std::string& ip, const std::string& wsdHint) const {
  return ProbeIPWithPort(ctx, ip, wsdHint, "", kBrotherDefaultPort);
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<activity::Logger> log) {
  auto m = std::make_shared<Manager>();
  m->Logger = log ? std::move(log) : activity::NewLogger(400);
  // The keys must match the names ProtocolOrder returns, since Scan looks drivers up by them; a
  // name without an entry ends in the unknown protocol error.
  m->Drivers = {
      {"wia", ScanWIA},
      {"wsd", ScanWSD},
      {"escl", ScanESCL},
      {"brother_native", ScanBrotherNative},
  };
  m->Probes.WSD = ProbeWSD;
  m->Probes.Native = ProbeBrotherNative;
  m->Probes.ESCL = ProbeESCL;
  return m;
}

}  // namespace tolvane::protocol
