#pragma once
// Version texts set by the build.

#include <string>
#include <string_view>

namespace tolvane::model {

// "v1.3.4".
std::string Display();
// "Tolvane Hub v1.3.4 (abc1234, 2026-12-31T04:10:21Z)".
std::string Full();
// Display for a given version text (exposed for tests).
std::string DisplayOf(std::string_view version);

}  // namespace tolvane::model
