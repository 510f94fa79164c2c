/*
 * Shows the URL in an embedded window, or falls back to the default browser when that fails.
 */
#include "app/ui.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "model/version.h"
#include "platform/browser.h"
#include "platform/window.h"

namespace tolvane::app {

namespace {
[[noreturn]] void openBrowserAndWait(const std::string& url) {
  platform::OpenDefaultBrowser(url);
  // There is no window whose closing could end this wait, so the process runs on until another
  // thread ends it, as main's signal threads do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
}  // namespace

std::string windowTitle() { return fmt::format("Tolvane Hub {} — Общая очередь сканирования", model::Display()); }

Result<void> runUI(const std::string& url, bool browser) {
  if (browser) openBrowserAndWait(url);
  platform::WebWindowOptions w;
  w.Title = windowTitle();
  w.URL = url;
  w.UserDataDir = platform::WebViewDataDir();
  // No display or no embedded browser: the default browser stands in.
  if (!platform::RunWebWindow(w)) openBrowserAndWait(url);
  return Ok();
}

}  // namespace tolvane::app
