/*
 * Shows the wizard page in a fixed-size window, or in the default browser when that fails.
 */
#include "installer/ui.h"

#include <chrono>
#include <thread>

#include "installer/paths.h"
#include "model/version.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/window.h"

namespace tolvane::installer {

std::string WizardTitle(bool uninstallMode, const std::string& version) {
  return uninstallMode ? "Удаление Tolvane Hub " + version
                       : "Установка Tolvane Hub " + version + " (для всех пользователей)";
}

void RunWizardUI(const std::string& url, bool uninstallMode) {
  platform::WebWindowOptions o;
  o.Title = WizardTitle(uninstallMode, model::Display());
  o.URL = url;
  // A folder of its own under the temporary directory keeps the browser data out of the install
  // folder.
  o.UserDataDir = JoinPath(platform::TempDir(), "TolvaneHub-Setup-WebView2");
  o.Width = o.MinWidth = 620;
  o.Height = o.MinHeight = 530;
  o.Resizable = false;
  if (platform::RunWebWindow(o)) return;
  platform::OpenDefaultBrowser(url);
  // Returning would look to the caller like a closed window, so this thread sleeps on.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tolvane::installer
