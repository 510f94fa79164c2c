#pragma once
// How a driver hands progress texts and pages to the queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvane::model {

struct ScannedPage {
  std::string Data;  // image bytes, JPEG as a rule
  std::string MimeType;
  int64_t PageNumber = 0;  // 1 for the first page of the job
  int64_t DPI = 0;
  std::string UsedProtocol;  // "demo" for the demo executor
};

struct ProgressCallbacks {
  std::function<void(const std::string&)> OnStatus;
  // An error stops the scan; the driver returns it.
  std::function<Result<void>(const ScannedPage&)> OnPage;

  void Status(const std::string& s) const {
    if (OnStatus) OnStatus(s);
  }
  Result<void> Page(const ScannedPage& p) const {
    if (OnPage) return OnPage(p);
    return Ok();
  }
};

// What a scan returns: the pages delivered and an error or none.
struct ScanOutcome {
  int64_t Pages = 0;
  std::optional<Error> Err;
  bool Ok() const { return !Err.has_value(); }
};

}  // namespace tolvane::model
