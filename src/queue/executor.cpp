/*
 * Fakes a scan without hardware: both entry points run one loop that waits, makes a JPEG and hands
 * it to the page callback, differing only in where the wait per page comes from.
 */
#include "queue/executor.h"

#include <fmt/format.h>

#include "imaging/edit.h"

namespace tolvane::queue {
namespace {

model::ScanOutcome demoScan(const Context& ctx, const model::ScannerInfo* profile, const model::ScanSettings& settings,
                            const model::ProgressCallbacks& cb, std::chrono::milliseconds pageWait) {
  // A feeder delivers a small stack; the flatbed one sheet. The page limit
  // does not change it.
  const int64_t count = (settings.Source == "adf" || settings.Source == "adf_duplex") ? 3 : 1;
  // A null profile is accepted and just leaves the parentheses in the status text empty.
  const std::string model = profile ? profile->Model : std::string();
  for (int64_t i = 1; i <= count; ++i) {
    cb.Status(fmt::format("Демо-сканирование страницы {} из {} ({})...", i, count, model));
    // A wait cut short ends the run before page i is made, so a cancel during the second wait
    // reports 1 page.
    if (ctx.WaitFor(pageWait)) return {i - 1, ctx.Err()};
    model::ScannedPage page;
    page.Data = imaging::GenerateDemoScanJPEG(static_cast<int>(i));
    page.MimeType = "image/jpeg";
    page.PageNumber = i;
    page.DPI = settings.DPI;
    page.UsedProtocol = "demo";
    // The refused page is not counted: an error on page 3 returns 2.
    if (auto r = cb.Page(page); !r) return {i - 1, r.error()};
  }
  return {count, std::nullopt};
}

}  // namespace

model::ScanOutcome demoExecute(const Context& ctx, const model::ScannerInfo* profile,
                               const model::ScanSettings& settings, const model::ProgressCallbacks& cb) {
  return demoScan(ctx, profile, settings, cb, std::chrono::milliseconds(900));
}

ScanExecutor DemoExecutor(std::chrono::milliseconds pageWait) {
  return [pageWait](const Context& ctx, const model::ScannerInfo* profile, const model::ScanSettings& settings,
                    const model::ProgressCallbacks& cb) { return demoScan(ctx, profile, settings, cb, pageWait); };
}

}  // namespace tolvane::queue
