#pragma once
// One scan's parameters and the fixed paper table.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tolvane::model {

struct ScanSettings {
  std::string Protocol;   // "auto", "wia", "wsd", "escl", "brother_native"
  std::string Source;     // "platen", "adf", "adf_duplex"
  std::string ColorMode;  // "color", "grayscale", "bw"
  std::string PaperSize;  // a paper id
  int64_t DPI = 0;
  int64_t Brightness = 0;
  int64_t Contrast = 0;
  int64_t MaxPages = 0;  // <= 0: no limit of the user's

  // Fills empty texts with defaults and clamps the numbers.
  void Normalize();
  bool operator==(const ScanSettings&) const = default;
};

ojson ToJSON(const ScanSettings& s);
// Decodes into `into`: absent members keep their value; a member of the
// wrong type fails the whole decode and leaves `into` unchanged.
Result<void> FromJSON(const json& j, ScanSettings& into);
// Throwing form for decoders that nest it (throws JSONTypeError).
void ReadScanSettings(const json& j, ScanSettings& into);

struct PaperSpec {
  std::string ID;
  int64_t WidthMM = 0;
  int64_t HeightMM = 0;

  int64_t Width300ths() const;
  int64_t Height300ths() const;
  int64_t WidthThousandths() const;
  int64_t HeightThousandths() const;
};

// The row for the id (trimmed, case-insensitive); the "a4" row otherwise.
PaperSpec GetPaperSpec(std::string_view id);

}  // namespace tolvane::model
