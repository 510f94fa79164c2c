// One scan over WS-Scan: create the job (a reduced ticket when the device
// refuses the full one), pull the images one by one, hand them on. The job
// is cancelled on the device when the user cancels and when a feeder run
// ends by a failed exchange; any other end is left to the device.

#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "protocol/http.h"
#include "protocol/wsd/wsd_internal.h"
#include "protocol/xml.h"

namespace tolvane::protocol::wsd {

namespace {

Error canceledError() { return Error("сканирование отменено", ErrorKind::Canceled); }

struct JobIdentity {
  std::string JobId, JobToken, FinalSource, FinalImages;
};

}  // namespace

void cancelWSDJob(std::string_view url, std::string_view jobId, activity::Logger* log, milliseconds limit) {
  // Sent even when the job's own context is already cancelled.
  auto ctx = Context::Background().WithTimeout(limit);
  const auto client = NewScannerHTTPClient(limit);
  (void)DoHTTP(ctx, client, "POST", url, kSoapContentType, buildCancelJobXML(url, jobId));
  activity::Info(log, "WSD", "Отправлен CancelJob для JobId={}", jobId);
}

int64_t pageLimit(bool singlePage, std::string_view finalImages, int64_t maxPages) {
  if (singlePage) return 1;
  if (auto n = wholeNumber(TrimSpace(finalImages)); n && *n >= 1 && (maxPages <= 0 || *n < maxPages)) return *n;
  return maxPages > 0 ? maxPages : 100;
}

model::ScanOutcome scanWSD(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& in,
                           const model::ProgressCallbacks& cb, activity::Logger* log, const ScanOptions& opt) {
  auto settings = in;
  settings.Normalize();
  std::string url = scanner.WSDScanURL;
  if (url.empty()) url = fmt::format("http://{}/WSD/Scan", hostWithPort(scanner.IP, opt.HTTPPort));

  activity::Info(log, "WSD", "Старт WSD: url={} source={} dpi={} color={}", url, settings.Source, settings.DPI,
                 settings.ColorMode);
  cb.Status("Отправка задания WSD на сканер...");

  const auto jobClient = NewScannerHTTPClient(opt.JobLimit);

  JobIdentity job;
  bool created = false;
  std::string fault;
  for (int attempt = 1; attempt <= 2 && !created; ++attempt) {
    if (attempt == 2) cb.Status("Повтор с совместимыми параметрами WSD...");
    auto r = DoHTTP(ctx, jobClient, "POST", url, kSoapContentType,
                    buildCreateScanJobXML(url, scanner, attempt == 2, settings));
    if (!r.Ok()) {
      if (ctx.Done()) return {0, canceledError()};
      return {0, Error::Wrapf(*r.Err, "ошибка связи WSD: {}", r.Err->Text())};
    }
    if (r.Status >= 200 && r.Status <= 299) {
      job = {XMLFirst(r.Body, "JobId"), XMLFirst(r.Body, "JobToken"), XMLFirst(r.Body, "InputSource"),
             XMLFirst(r.Body, "ImagesToTransfer")};
      if (!job.JobId.empty() && !job.JobToken.empty()) {
        activity::Info(log, "WSD", "CreateScanJob OK (attempt={}): JobId={} finalSource={} finalImages={}", attempt,
                       job.JobId, quoteText(job.FinalSource), quoteText(job.FinalImages));
        created = true;
        break;
      }
    }
    fault = extractSoapFault(r.Body, r.Status);
    activity::Warn(log, "WSD", "CreateScanJob attempt {} failed: {}", attempt, fault);
    if (isFatalWSDDeviceFault(fault)) break;
  }
  if (!created) return {0, Errorf("сканер отклонил задание WSD: {}", fault)};

  const bool platenRequested = settings.Source == "platen";
  const bool singlePage = platenRequested || EqualFold(job.FinalSource, "Platen");
  if (singlePage && !platenRequested)
    activity::Warn(log, "WSD",
                   "Сканер вернул DocumentFinalParameters InputSource=Platen вместо {} (проверьте бумагу в АПД) — "
                   "завершаем после 1 стр.",
                   settings.Source);
  const int64_t limit = pageLimit(singlePage, job.FinalImages, settings.MaxPages);

  const auto pageClient = NewScannerHTTPClient(opt.PageLimit);
  const std::map<std::string, std::string> accept{{"Accept", std::string(kRetrieveAccept)}};

  int64_t pages = 0;
  for (int64_t p = 1; p <= limit; ++p) {
    if (ctx.Done()) {
      cancelWSDJob(url, job.JobId, log, opt.CancelLimit);
      return {pages, canceledError()};
    }
    cb.Status(singlePage ? std::string("Сканирование страницы (WSD)...")
                         : fmt::format("Сканирование страницы {} (АПД / WSD)...", p));

    const auto& client = (p == 1 || singlePage) ? jobClient : pageClient;
    auto r = DoHTTP(ctx, client, "POST", url, kSoapContentType,
                    buildRetrieveImageXML(url, job.JobId, job.JobToken, documentName(p)), &accept);
    if (!r.Ok()) {
      if (ctx.Done()) {
        cancelWSDJob(url, job.JobId, log, opt.CancelLimit);
        return {pages, canceledError()};
      }
      if (pages > 0 && !singlePage) {
        // A feeder that stops delivering has run out of paper.
        activity::Warn(log, "WSD", "Завершение АПД после {} стр. (таймаут/закрытие следующего RetrieveImage: {})",
                       pages, r.Err->Text());
        cancelWSDJob(url, job.JobId, log, opt.CancelLimit);
        break;
      }
      return {pages, Error::Wrapf(*r.Err, "ошибка RetrieveImage: {}", r.Err->Text())};
    }

    if (r.Status < 400) {
      auto image = extractWSDImage(r.Headers.Get("Content-Type"), r.Body);
      if (image.Data.size() < 100) {
        if (isNoMoreImagesFault(r.Body)) break;
        return {pages, Error("WSD вернул пустое изображение")};
      }
      activity::Info(log, "WSD", "Получена страница #{}: {} байт ({})", p, image.Data.size(), image.MimeType);
      model::ScannedPage page;
      page.Data = std::move(image.Data);
      page.MimeType = std::move(image.MimeType);
      page.PageNumber = p;
      page.DPI = settings.DPI;
      page.UsedProtocol = "wsd";
      if (auto res = cb.Page(page); !res) return {p, res.error()};
      pages = p;
      if (singlePage) break;
      continue;
    }

    if (isNoMoreImagesFault(r.Body)) {
      activity::Info(log, "WSD", "Конец документа (ClientErrorNoImagesAvailable)");
      break;
    }
    if (pages > 0 && !singlePage) break;
    return {pages, Errorf("ошибка WSD RetrieveImage: {}", extractSoapFault(r.Body, r.Status))};
  }

  if (pages > 0) return {pages, std::nullopt};
  return {0, Error("в сканере нет страниц для сканирования")};
}

}  // namespace tolvane::protocol::wsd

namespace tolvane::protocol {

model::ScanOutcome ScanWSD(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log) {
  return wsd::scanWSD(ctx, scanner, settings, cb, log, wsd::ScanOptions{});
}

}  // namespace tolvane::protocol
