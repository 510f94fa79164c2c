#include "protocol/escl/escl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "base/strings.h"
#include "protocol/drivers.h"
#include "protocol/http.h"
#include "protocol/urls.h"
#include "protocol/xml.h"

namespace tolvane::protocol {
namespace escl {
namespace {

constexpr std::string_view kCategory = "eSCL";
constexpr std::string_view kPlaceholderNamePrefix = "Сканер (";

// A whole number as devices write it ("2550", "+75", "-1"); nothing else.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lengths above 300 three-hundredths (one inch) are taken; smaller ones are
// placeholders some devices report.
void readMaximum(std::string_view section, std::string_view name, int64_t& into) {
  auto v = wholeNumber(XMLFirst(section, name));
  if (v && *v > 300 && *v < (int64_t{1} << 40)) into = thousandthsFrom300ths(*v);
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The document's type when the device names an image type, else JPEG.
std::string pageType(const HeaderFields& h) {
  std::string ct = h.Get("Content-Type");
  if (!HasPrefix(ToLowerASCII(ct), "image/")) return "image/jpeg";
  return TrimSpace(std::string_view(ct).substr(0, ct.find(';')));
}

Error canceled() { return Error("сканирование отменено", ErrorKind::Canceled); }

}  // namespace

int64_t thousandthsFrom300ths(int64_t n) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(n) * 1000.0 / 300.0 + 0.5));
}
int64_t threeHundredthsFromThousandths(int64_t t) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(t) * 300.0 / 1000.0 + 0.5));
}
int64_t threeHundredthsFromMM(int64_t mm) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(mm) * 300.0 / 25.4 + 0.5));
}

void parseESCLCapabilities(std::string_view caps, model::ScannerInfo& rec) {
  if (std::string mm = XMLFirst(caps, "MakeAndModel"); !mm.empty()) {
    rec.Model = mm;
    if (rec.Name.empty() || HasPrefix(rec.Name, kPlaceholderNamePrefix)) rec.Name = mm;
  }
  if (std::string sn = XMLFirst(caps, "SerialNumber"); !sn.empty()) rec.Serial = sn;

  if (std::string platen = XMLFirst(caps, "Platen"); !platen.empty()) {
    rec.SupportsPlaten = true;
    readMaximum(platen, "MaxWidth", rec.MaxPlatenWidth1000);
    readMaximum(platen, "MaxHeight", rec.MaxPlatenHeight1000);
  }
  if (std::string adf = XMLFirst(caps, "Adf"); !adf.empty()) {
    rec.SupportsADF = true;
    rec.SupportsDuplex = adf.find("AdfDuplexInputCaps") != std::string::npos;
    readMaximum(adf, "MaxWidth", rec.MaxADFWidth1000);
    readMaximum(adf, "MaxHeight", rec.MaxADFHeight1000);
  }

  std::set<int64_t> dpis;
  for (const std::string& x : XMLAll(caps, "XResolution"))
    if (auto v = wholeNumber(x); v && *v >= 75 && *v <= 1200) dpis.insert(*v);
  if (!dpis.empty()) rec.SupportedDPIs.assign(dpis.begin(), dpis.end());
}

std::string buildESCLSettingsXML(const model::ScannerInfo& scanner, const model::ScanSettings& settings) {
  model::ScannerInfo rec = scanner;
  rec.EnsureDefaults();

  const bool feeder = settings.Source == "adf" || settings.Source == "adf_duplex";
  const int64_t maxW = threeHundredthsFromThousandths(feeder ? rec.MaxADFWidth1000 : rec.MaxPlatenWidth1000);
  const int64_t maxH = threeHundredthsFromThousandths(feeder ? rec.MaxADFHeight1000 : rec.MaxPlatenHeight1000);
  int64_t w = maxW, h = maxH;
  if (settings.PaperSize != "auto") {
    model::PaperSpec p = model::GetPaperSpec(settings.PaperSize);
    w = std::min(threeHundredthsFromMM(p.WidthMM), maxW);
    h = std::min(threeHundredthsFromMM(p.HeightMM), maxH);
  }

  std::string_view color = "RGB24";
  if (settings.ColorMode == "bw")
    color = "BlackAndWhite1";
  else if (settings.ColorMode == "grayscale")
    color = "Grayscale8";

  std::string x;
  x.reserve(900);
  x += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  x += R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03")"
       R"( xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)";
  x += "<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>";
  x += "<pwg:ScanRegions><pwg:ScanRegion>";
  x += fmt::format("<pwg:Height>{}</pwg:Height>", h);
  x += "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>";
  x += fmt::format("<pwg:Width>{}</pwg:Width>", w);
  x += "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>";
  x += "</pwg:ScanRegion></pwg:ScanRegions>";
  x += fmt::format("<pwg:InputSource>{}</pwg:InputSource>", feeder ? "Feeder" : "Platen");
  if (settings.Source == "adf_duplex") x += "<scan:Duplex>true</scan:Duplex>";
  x += fmt::format("<scan:ColorMode>{}</scan:ColorMode>", color);
  x += "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>";
  x += fmt::format("<scan:XResolution>{0}</scan:XResolution><scan:YResolution>{0}</scan:YResolution>", settings.DPI);
  x += "</scan:ScanSettings>";
  return x;
}

std::vector<std::string> probeCandidates(const std::string& ip, const std::string& hint, const ProbeOptions& o) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    c = trimTrailingSlashes(std::move(c));
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) return;
    out.push_back(std::move(c));
  };
  add(hint);
  add("http://" + ip + "/eSCL");
  add("http://" + ip + ":" + std::to_string(o.AltHTTPPort) + "/eSCL");
  add("https://" + ip + "/eSCL");
  return out;
}

bool ProbeESCLWithOptions(const Context& ctx, const std::string& ip, const std::string& hint, model::ScannerInfo& rec,
                          activity::Logger* log, const ProbeOptions& o) {
  HTTPClient client = NewScannerHTTPClient(o.Timeout);
  for (const std::string& base : probeCandidates(ip, hint, o)) {
    if (ctx.Done()) return false;
    HTTPResponse r = DoHTTP(ctx, client, "GET", base + "/ScannerCapabilities");
    if (!r.Ok() || r.Status != 200 || r.Body.find("ScannerCapabilities") == std::string::npos) continue;
    rec.HasESCL = true;
    rec.ESCLBaseURL = base;
    parseESCLCapabilities(r.Body, rec);
    activity::Info(log, kCategory, "Обнаружен eSCL: {} (model={})", base, rec.Model);
    return true;
  }
  return false;
}

namespace {

// Deletes the job on every way out of a scan, also after a cancel: the
// deletion runs under its own deadline, not the job's context.
class JobDeleter {
 public:
  JobDeleter(std::string url, std::chrono::milliseconds limit) : url_(std::move(url)), limit_(limit) {}
  ~JobDeleter() {
    Context ctx = Context::Background().WithTimeout(limit_);
    (void)DoHTTP(ctx, NewScannerHTTPClient(limit_), "DELETE", url_);
  }
  JobDeleter(const JobDeleter&) = delete;
  JobDeleter& operator=(const JobDeleter&) = delete;

 private:
  std::string url_;
  std::chrono::milliseconds limit_;
};

}  // namespace

model::ScanOutcome ScanESCLWithOptions(const Context& ctx, const model::ScannerInfo& scanner,
                                       const model::ScanSettings& in, const model::ProgressCallbacks& cb,
                                       activity::Logger* log, const ScanOptions& o) {
  model::ScanSettings settings = in;
  settings.Normalize();

  std::string base = trimTrailingSlashes(scanner.ESCLBaseURL);
  if (base.empty()) base = "http://" + scanner.IP + "/eSCL";

  activity::Info(log, kCategory, "Старт eSCL: {} dpi={} source={} color={}", base, settings.DPI, settings.Source,
                 settings.ColorMode);
  cb.Status("Создание задания eSCL...");

  HTTPClient client = NewScannerHTTPClient(o.ExchangeTimeout);
  if (o.MaxBodyBytes > 0) client.MaxBodyBytes = o.MaxBodyBytes;

  const std::string jobsURL = base + "/ScanJobs";
  HTTPResponse created = DoHTTP(ctx, client, "POST", jobsURL, "text/xml; charset=utf-8",
                                buildESCLSettingsXML(scanner, settings));
  if (!created.Ok()) return {0, Error::Wrapf(*created.Err, "ошибка связи eSCL: {}", created.Err->Text())};
  if (created.Status != 200 && created.Status != 201)
    return {0, Errorf("eSCL отклонил ScanJobs (HTTP {})", created.Status)};
  std::string location = TrimSpace(created.Headers.Get("Location"));
  if (location.empty()) return {0, Error("eSCL не вернул Location")};

  const std::string jobURL = ResolveRelativeURL(jobsURL, location);
  JobDeleter deleter(jobURL, o.DeleteTimeout);
  const std::string nextURL = trimTrailingSlashes(jobURL) + "/NextDocument";

  const bool platen = settings.Source == "platen";
  const int64_t limit = platen ? 1 : (settings.MaxPages > 0 ? settings.MaxPages : 100);
  int64_t pages = 0;

  for (int64_t p = 1; p <= limit; ++p) {
    if (ctx.Done()) return {pages, canceled()};
    if (platen)
      cb.Status("Сканирование страницы (eSCL)...");
    else
      cb.Status(fmt::format("Сканирование страницы {} (АПД / eSCL)...", p));

    HTTPResponse r;
    for (int attempt = 1; attempt <= o.MaxBusyAttempts; ++attempt) {
      if (ctx.Done()) return {pages, canceled()};
      r = DoHTTP(ctx, client, "GET", nextURL);
      if (!r.Ok()) {
        if (ctx.Done()) return {pages, canceled()};
        return {pages, Error::Wrapf(*r.Err, "ошибка NextDocument: {}", r.Err->Text())};
      }
      if (r.Status != 503) break;
      // The device is still preparing the page; the last wait precedes giving up.
      if (ctx.WaitFor(o.BusyWait)) return {pages, canceled()};
    }

    if (r.Status == 200 && r.Body.size() >= 100) {
      std::string type = pageType(r.Headers);
      activity::Info(log, kCategory, "Страница #{}: {} байт ({})", p, r.Body.size(), type);
      model::ScannedPage page;
      page.Data = std::move(r.Body);
      page.MimeType = std::move(type);
      page.PageNumber = p;
      page.DPI = settings.DPI;
      page.UsedProtocol = "escl";
      ++pages;
      if (auto res = cb.Page(page); !res) return {pages, res.error()};
      if (platen) break;
      continue;
    }
    if (r.Status == 204 || r.Status == 404) break;  // the document has ended
    if (!platen && pages > 0) break;
    return {pages, Errorf("ошибка eSCL NextDocument: HTTP {}", r.Status)};
  }

  if (pages > 0) return {pages, std::nullopt};
  return {0, Error("eSCL: нет страниц для сканирования")};
}

}  // namespace escl

bool ProbeESCL(const Context& ctx, const std::string& ip, const std::string& baseHint, model::ScannerInfo& rec,
               activity::Logger* log) {
  return escl::ProbeESCLWithOptions(ctx, ip, baseHint, rec, log, escl::ProbeOptions{});
}

model::ScanOutcome ScanESCL(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                            const model::ProgressCallbacks& cb, activity::Logger* log) {
  return escl::ScanESCLWithOptions(ctx, scanner, settings, cb, log, escl::ScanOptions{});
}

}  // namespace tolvane::protocol
