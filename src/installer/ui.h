#pragma once
// The wizard window.

#include <string>

namespace tolvane::installer {

// "Установка Tolvane Hub v1.3.4 (для всех пользователей)" or
// "Удаление Tolvane Hub v1.3.4".
std::string WizardTitle(bool uninstallMode, const std::string& version);

// Shows the page at url in the embedded browser window (620 × 530) until
// the user closes it and returns. When no window can be made, opens the
// page in the default browser and never returns: the process then ends
// through the page's finish request.
void RunWizardUI(const std::string& url, bool uninstallMode);

}  // namespace tolvane::installer
