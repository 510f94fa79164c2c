#pragma once
// The hub's own window: an embedded browser showing one URL.

#include <string>

namespace tolvane::platform {

struct WebWindowOptions {
  std::string Title;
  std::string URL;
  std::string UserDataDir;  // keeps the page's web storage between runs
  int Width = 760;
  int Height = 540;
  int MinWidth = 640;
  int MinHeight = 460;
  bool Resizable = true;
};

// Shows the window, centred, until the user closes it, and returns true.
// Returns false at once when no window can be made here (no display, no
// embedded browser runtime); nothing has been shown then.
bool RunWebWindow(const WebWindowOptions& opts);

// Where the embedded browser keeps its data: the per-user application data
// folder joined with "TolvaneHub" and the browser's name, else a folder in
// the temporary folder.
std::string WebViewDataDir();

// Asks the window manager for a dark title bar; a null handle or a manager
// that does not know the request leaves the window as it is.
void EnableDarkTitleBar(void* windowHandle);

}  // namespace tolvane::platform
