#pragma once
// Paths are UTF-8 text throughout the installer (see base/paths.h).

#include <string>

#include "base/paths.h"

namespace tolvane::installer {

// Joins with the system's separator.
inline std::string JoinPath(const std::string& a, const std::string& b) {
  return UTF8FromPath(PathFromUTF8(a) / PathFromUTF8(b));
}

}  // namespace tolvane::installer
