#pragma once

#include <string>
#include <string_view>

namespace tolvane::model {

// Random version-4 UUID text (36 characters, lower-case hex) from the
// operating system's secure random source.
std::string NewUUID();
// ASCII letters and digits kept, every other code point (and every invalid
// UTF-8 byte) becomes "_"; cut to 36 bytes.
std::string sanitizeID(std::string_view s);

}  // namespace tolvane::model
