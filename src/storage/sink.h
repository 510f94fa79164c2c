#pragma once
// Where an export writes its bytes (the HTTP response body, a file, a test
// buffer). A write error stops the export and is returned by it.

#include <functional>
#include <string_view>

#include "base/result.h"

namespace tolvane::storage {

using OutputSink = std::function<Result<void>(std::string_view chunk)>;

}  // namespace tolvane::storage
