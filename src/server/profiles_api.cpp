// Scanner profile, probe and discovery endpoints.

#include <fmt/format.h>

#include "activity/logger.h"
#include "base/strings.h"
#include "protocol/local/local.h"
#include "protocol/manager.h"
#include "server/internal.h"
#include "server/server.h"
#include "storage/store.h"

namespace tolvane::server {

namespace {

// A local scanner needs no probe; its text names the local scanning system
// (Windows WIA, or SANE where there is no WIA), as discovery's records do.
std::string localReadyText() { return fmt::format("Готов ({})", protocol::local::localLabel()); }

struct profileUpsertRequest {
  std::string id, name, model, icon, location, ip, preferredProtocol, wsdScanUrl, esclBaseUrl, wiaDeviceId;
  int64_t nativePort = 0;
  std::string defaultSource, defaultColorMode, defaultPaperSize;
  int64_t defaultDpi = 0;
  bool probeNow = false;
};

// Strict decode: a body that is no object or a member of another type fails.
bool decodeProfile(const Request& r, profileUpsertRequest& p) {
  json b;
  if (!decodeBody(r, b)) return false;
  if (b.is_null()) return true;
  if (!b.is_object()) return false;
  try {
    ReadMember(b, "id", p.id);
    ReadMember(b, "name", p.name);
    ReadMember(b, "model", p.model);
    ReadMember(b, "icon", p.icon);
    ReadMember(b, "location", p.location);
    ReadMember(b, "ip", p.ip);
    ReadMember(b, "preferredProtocol", p.preferredProtocol);
    ReadMember(b, "nativePort", p.nativePort);
    ReadMember(b, "wsdScanUrl", p.wsdScanUrl);
    ReadMember(b, "esclBaseUrl", p.esclBaseUrl);
    ReadMember(b, "wiaDeviceId", p.wiaDeviceId);
    ReadMember(b, "defaultSource", p.defaultSource);
    ReadMember(b, "defaultColorMode", p.defaultColorMode);
    ReadMember(b, "defaultPaperSize", p.defaultPaperSize);
    ReadMember(b, "defaultDpi", p.defaultDpi);
    ReadMember(b, "probeNow", p.probeNow);
  } catch (const JSONTypeError&) {
    return false;
  }
  return true;
}

std::vector<std::string> profileSegments(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  return Split(rest, '/');
}

// The model text a probe gives when the device named none.
bool isPlaceholderModel(const std::string& model, const std::string& ip) {
  return model == fmt::format("Сетевой сканер {}", TrimSpace(ip));
}

Context probeDeadline(std::chrono::seconds s) { return Context::Background().WithTimeout(s); }

}  // namespace

void Server::handleProfiles(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    ojson list = ojson::array();
    for (auto& s : store_->ListScanners()) list.push_back(model::ToJSON(s));
    return writeJSON(w, 200, list);
  }
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  if (!isAdmin(r)) return writeJSONError(w, 403, "Добавлять сканеры может только администратор", "adminRequired");
  profileUpsertRequest req;
  if (!decodeProfile(r, req)) return writeJSONError(w, 400, "Неверный формат профиля");
  std::string ip = TrimSpace(req.ip), name = TrimSpace(req.name), wia = TrimSpace(req.wiaDeviceId);
  if (ip.empty() && wia.empty())
    return writeJSONError(w, 400, "Укажите IP-адрес сканера или выберите USB WIA устройство");

  model::ScannerInfo p;
  p.ID = TrimSpace(req.id);
  p.Model = TrimSpace(req.model);
  p.Icon = TrimSpace(req.icon);
  p.Location = TrimSpace(req.location);
  p.PreferredProtocol = TrimSpace(req.preferredProtocol);
  p.WSDScanURL = TrimSpace(req.wsdScanUrl);
  p.ESCLBaseURL = TrimSpace(req.esclBaseUrl);
  p.DefaultSource = TrimSpace(req.defaultSource);
  p.DefaultColorMode = TrimSpace(req.defaultColorMode);
  p.DefaultPaperSize = TrimSpace(req.defaultPaperSize);
  p.IP = ip;
  p.Name = name;
  p.WIADeviceID = wia;
  p.NativePort = req.nativePort;
  p.DefaultDPI = req.defaultDpi;
  p.HasWIA = !wia.empty();
  p.SupportsPlaten = true;
  p.SupportsADF = true;
  p.DiscoverySource = "Профиль подключения";
  p.LastCheckedUnix = nowUnix();

  if (p.HasWIA) {
    p.Online = true;
    p.StatusText = localReadyText();
    if (p.IP.empty()) p.IP = "USB / Локальный";
  } else if (req.probeNow) {
    auto res = mgr_->ProbeIPWithPort(probeDeadline(std::chrono::seconds(8)), p.IP, "", p.ESCLBaseURL, p.NativePort);
    p.HasWSD = res.HasWSD;
    p.HasNative54921 = res.HasNative54921;
    p.HasESCL = res.HasESCL;
    p.Online = res.Online;
    p.StatusText = res.StatusText;
    p.Manufacturer = res.Manufacturer;
    p.Serial = res.Serial;
    p.WSDDeviceURL = res.WSDDeviceURL;
    p.SupportsPlaten = res.SupportsPlaten;
    p.SupportsADF = res.SupportsADF;
    p.SupportsDuplex = res.SupportsDuplex;
    p.MaxPlatenWidth1000 = res.MaxPlatenWidth1000;
    p.MaxPlatenHeight1000 = res.MaxPlatenHeight1000;
    p.MaxADFWidth1000 = res.MaxADFWidth1000;
    p.MaxADFHeight1000 = res.MaxADFHeight1000;
    if (p.Model.empty()) p.Model = res.Model;
    if (p.WSDScanURL.empty()) p.WSDScanURL = res.WSDScanURL;
    if (p.ESCLBaseURL.empty()) p.ESCLBaseURL = res.ESCLBaseURL;
    if (!res.SupportedDPIs.empty()) p.SupportedDPIs = res.SupportedDPIs;
  } else {
    if (p.PreferredProtocol == "escl") p.HasESCL = true;
    if (p.PreferredProtocol == "brother_native") p.HasNative54921 = true;
    if (p.PreferredProtocol == "wsd") p.HasWSD = true;
    p.StatusText = "Сохранён (не проверен)";
  }
  auto saved = store_->SaveProfile(p);
  activity::Info(mgr_->Logger.get(), "PROFILE", "Сохранён профиль '{}' (id={} ip={} proto={} icon={})", saved.Name,
                 saved.ID, saved.IP, saved.PreferredProtocol, saved.Icon);
  BroadcastState();
  writeJSON(w, 201, model::ToJSON(saved));
}

void Server::handleProfileByID(ResponseWriter& w, Request& r) {
  auto seg = profileSegments(std::string_view(r.path).substr(std::string_view("/api/profiles/").size()));
  if (seg.empty() || seg[0].empty()) return PlainError(w, 400, "missing profile id");
  std::string id = PercentDecode(seg[0], false);

  if (seg.size() == 2 && seg[1] == "probe" && r.method == "POST") {
    auto p = store_->GetScanner(id);
    if (!p) return writeJSONError(w, 404, "Профиль не найден");
    if (p->HasWIA) {
      p->Online = true;
      p->StatusText = localReadyText();
      p->LastCheckedUnix = nowUnix();
    } else {
      auto res = mgr_->ProbeIPWithPort(probeDeadline(std::chrono::seconds(8)), p->IP, p->WSDDeviceURL, p->ESCLBaseURL,
                                       p->NativePort);
      p->HasWSD = res.HasWSD;
      p->HasNative54921 = res.HasNative54921;
      p->HasESCL = res.HasESCL;
      p->Online = res.Online;
      p->StatusText = res.StatusText;
      p->LastCheckedUnix = nowUnix();
      // The manager names a device that told no model after its address;
      // that stand-in never replaces a model the profile already has.
      if (!res.Model.empty() && !(isPlaceholderModel(res.Model, p->IP) && !TrimSpace(p->Model).empty()))
        p->Model = res.Model;
      if (!res.WSDDeviceURL.empty()) p->WSDDeviceURL = res.WSDDeviceURL;
      if (!res.WSDScanURL.empty()) p->WSDScanURL = res.WSDScanURL;
      if (!res.ESCLBaseURL.empty()) p->ESCLBaseURL = res.ESCLBaseURL;
      // A device that did not answer told nothing about its feeder or
      // duplex unit: the known capabilities stay.
      if (res.HasWSD || res.HasNative54921 || res.HasESCL) {
        p->SupportsPlaten = res.SupportsPlaten;
        p->SupportsADF = res.SupportsADF;
        p->SupportsDuplex = res.SupportsDuplex;
      }
    }
    auto saved = store_->SaveProfile(*p);
    BroadcastState();
    return writeJSON(w, 200, model::ToJSON(saved));
  }

  if (seg.size() == 1 && (r.method == "PUT" || r.method == "POST")) {
    if (!isAdmin(r)) return writeJSONError(w, 403, "Изменять профили может только администратор", "adminRequired");
    auto p = store_->GetScanner(id);
    if (!p) return writeJSONError(w, 404, "Профиль не найден");
    profileUpsertRequest req;
    if (!decodeProfile(r, req)) return writeJSONError(w, 400, "Неверный формат запроса");
    auto setIf = [](std::string& field, const std::string& v) {
      std::string t = TrimSpace(v);
      if (!t.empty()) field = t;
    };
    setIf(p->Name, req.name);
    setIf(p->Model, req.model);
    setIf(p->Icon, req.icon);
    setIf(p->IP, req.ip);
    setIf(p->PreferredProtocol, req.preferredProtocol);
    setIf(p->DefaultSource, req.defaultSource);
    setIf(p->DefaultColorMode, req.defaultColorMode);
    setIf(p->DefaultPaperSize, req.defaultPaperSize);
    p->Location = TrimSpace(req.location);
    p->WSDScanURL = TrimSpace(req.wsdScanUrl);
    p->ESCLBaseURL = TrimSpace(req.esclBaseUrl);
    if (req.nativePort > 0) p->NativePort = req.nativePort;
    if (req.defaultDpi >= 75 && req.defaultDpi <= 1200) p->DefaultDPI = req.defaultDpi;
    if (req.probeNow && !p->HasWIA && !p->IP.empty()) {
      auto res = mgr_->ProbeIPWithPort(probeDeadline(std::chrono::seconds(8)), p->IP, p->WSDDeviceURL, p->ESCLBaseURL,
                                       p->NativePort);
      p->HasWSD = res.HasWSD;
      p->HasNative54921 = res.HasNative54921;
      p->HasESCL = res.HasESCL;
      p->Online = res.Online;
      p->StatusText = res.StatusText;
      p->LastCheckedUnix = nowUnix();
    }
    auto saved = store_->SaveProfile(*p);
    BroadcastState();
    return writeJSON(w, 200, model::ToJSON(saved));
  }

  if (seg.size() == 1 && r.method == "DELETE") {
    if (!isAdmin(r)) return writeJSONError(w, 403, "Удалять сканеры может только администратор", "adminRequired");
    store_->RemoveScanner(id);
    activity::Info(mgr_->Logger.get(), "PROFILE", "Удалён профиль {}", id);
    BroadcastState();
    return writeJSON(w, 200, ojson{{"ok", true}});
  }
  PlainError(w, 405, "method not allowed");
}

void Server::handleDiscover(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  bool deep = false;
  json body;
  if (decodeBody(r, body) && body.is_object()) {
    try {
      ReadMember(body, "deep", deep);
    } catch (const JSONTypeError&) {
      deep = false;
    }
  }
  bool running;
  {
    // Tested and set in one step; the answer is written after mu_ is let go.
    std::lock_guard lk(mu_);
    running = discovering_;
    if (!running) {
      discovering_ = true;
      discoveryStatus_ = "Запуск поиска сканеров...";
    }
  }
  if (running) return writeJSON(w, 200, ojson{{"started", false}, {"message", "Поиск уже выполняется"}});
  BroadcastState();
  std::weak_ptr<Server> weak = weak_from_this();
  http_->Go([weak, deep] {
    if (auto s = weak.lock()) s->runDiscovery(deep);
  });
  writeJSON(w, 200, ojson{{"started", true}});
}

void Server::runDiscovery(bool deep) {
  // Detached from the request: the run has its own deadline.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
  std::vector<model::ScannerInfo> found;
  if (opts_.discover) {
    std::weak_ptr<Server> weak = weak_from_this();
    found = opts_.discover(ctx, *mgr_, deep, [weak](const std::string& text) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lk(s->mu_);
        s->discoveryStatus_ = text;
      }
      s->BroadcastState();
    });
  }
  {
    std::lock_guard lk(mu_);
    discoveredList_ = found;
    discovering_ = false;
    discoveryStatus_ =
        found.empty() ? std::string("Автопоиск не нашёл устройств — создайте профиль по IP вручную")
                      : fmt::format("Найдено устройств: {} (выберите нужное для сохранения в профиль)", found.size());
  }
  BroadcastState();
  ctx.Cancel();
}

void Server::handleProbeScanner(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return PlainError(w, 405, "method not allowed");
  json body;
  std::string ip;
  int64_t port = 0;
  bool ok = decodeBody(r, body) && (body.is_object() || body.is_null());
  if (ok && body.is_object()) {
    try {
      ReadMember(body, "ip", ip);
      ReadMember(body, "nativePort", port);
    } catch (const JSONTypeError&) {
      ok = false;
    }
  }
  ip = TrimSpace(ip);
  if (!ok || ip.empty()) return writeJSONError(w, 400, "Укажите IP-адрес сканера");
  auto res = mgr_->ProbeIPWithPort(probeDeadline(std::chrono::seconds(10)), ip, "", "", port);
  res.DiscoverySource = "Ручной ввод";
  store_->UpsertScanner(res);
  BroadcastState();
  writeJSON(w, 200, model::ToJSON(res));
}

void Server::handleScannerByID(ResponseWriter& w, Request& r) {
  std::string rest = r.path.substr(std::string_view("/api/scanners/").size());
  std::string id = PercentDecode(rest, false);
  if (id.empty()) return PlainError(w, 400, "missing scanner id");
  if (r.method != "DELETE") return PlainError(w, 405, "method not allowed");
  store_->RemoveScanner(id);
  BroadcastState();
  writeJSON(w, 200, ojson{{"ok", true}});
}

}  // namespace tolvane::server
