/*
 * Formats the build's version constants as display texts.
 */
#include "model/version.h"

#include "base/strings.h"
#include "model/version_info.h"

namespace tolvane::model {

std::string DisplayOf(std::string_view version) {
  std::string v = TrimSpace(version);
  // "1.3.4" and "v1.3.4" both give "v1.3.4"; a lone "v" or blank text gives "v1.0.0".
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  if (v.empty()) v = "1.0.0";
  return "v" + v;
}

std::string Display() { return DisplayOf(kBuildVersion); }

std::string Full() {
  return "Tolvane Hub " + Display() + " (" + std::string(kBuildCommit) + ", " + std::string(kBuildTime) + ")";
}

}  // namespace tolvane::model
