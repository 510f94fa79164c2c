#include "app/ui.h"

#include <chrono>
#include <thread>

#include "platform/browser.h"

namespace tolvane::app {

namespace {
[[noreturn]] void openBrowserAndWait(const std::string& url) {
  platform::OpenDefaultBrowser(url);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
}  // namespace

Result<void> runUI(const std::string& url, bool browser) {
  // No embedded window on this build yet: the browser serves as the window.
  (void)browser;
  openBrowserAndWait(url);
}

}  // namespace tolvane::app
