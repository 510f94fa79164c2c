#pragma once
// Opens a URL in the user's default browser (xdg-open here, rundll32's
// FileProtocolHandler on Windows). Started detached; failures are ignored.

#include <string>

namespace tolvane::platform {

void OpenDefaultBrowser(const std::string& url);

}  // namespace tolvane::platform
