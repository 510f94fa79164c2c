/*
 * Gives scan parameters their defaults, moves them to and from JSON, and converts paper sizes.
 * Decoding does not normalize, so empty or out-of-range values stay until Normalize is called.
 * Paper sizes are held in whole millimetres and turned into fractions of an inch on request.
 */
#include "model/scan_settings.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace tolvane::model {

void ScanSettings::Normalize() {
  if (Protocol.empty()) Protocol = "auto";
  if (Source.empty()) Source = "platen";
  if (ColorMode.empty()) ColorMode = "color";
  if (PaperSize.empty()) PaperSize = "a4";
  // Out of range means the default, not the nearest limit: 1300 becomes 300, 1200 stays.
  if (DPI < 75 || DPI > 1200) DPI = 300;
  Brightness = std::clamp<int64_t>(Brightness, -50, 50);
  Contrast = std::clamp<int64_t>(Contrast, -50, 50);
}

ojson ToJSON(const ScanSettings& s) {
  ojson j = ojson::object();
  j["protocol"] = s.Protocol;
  j["source"] = s.Source;
  j["colorMode"] = s.ColorMode;
  j["paperSize"] = s.PaperSize;
  j["dpi"] = s.DPI;
  j["brightness"] = s.Brightness;
  j["contrast"] = s.Contrast;
  j["maxPages"] = s.MaxPages;
  return j;
}

void ReadScanSettings(const json& j, ScanSettings& s) {
  // null counts as nothing given: no member changes.
  if (j.is_null()) return;
  if (!j.is_object()) throw JSONTypeError{"settings"};
  ReadMember(j, "protocol", s.Protocol);
  ReadMember(j, "source", s.Source);
  ReadMember(j, "colorMode", s.ColorMode);
  ReadMember(j, "paperSize", s.PaperSize);
  ReadMember(j, "dpi", s.DPI);
  ReadMember(j, "brightness", s.Brightness);
  ReadMember(j, "contrast", s.Contrast);
  ReadMember(j, "maxPages", s.MaxPages);
}

Result<void> FromJSON(const json& j, ScanSettings& into) {
  // ReadScanSettings can throw after some members are set, so it works on a copy.
  ScanSettings tmp = into;
  try {
    ReadScanSettings(j, tmp);
  } catch (const JSONTypeError& e) {
    return Failf("неверный тип поля {}", e.key);
  }
  into = std::move(tmp);
  return Ok();
}

namespace {

int64_t mmTo(int64_t mm, double perInch) {
  // Adding 0.5 before the cut rounds non-negative sizes to the nearest unit: 210 mm at 300 per
  // inch is 2480.3, giving 2480; at 1000 it is 8267.7, giving 8268.
  return static_cast<int64_t>(static_cast<double>(mm) * perInch / 25.4 + 0.5);
}

const std::array<PaperSpec, 5>& paperTable() {
  static const std::array<PaperSpec, 5> t{{
      {"a4", 210, 297},
      {"letter", 216, 279},
      {"a5", 148, 210},
      {"legal", 216, 356},
      {"auto", 216, 297},
  }};
  return t;
}

}  // namespace

int64_t PaperSpec::Width300ths() const { return mmTo(WidthMM, 300); }
int64_t PaperSpec::Height300ths() const { return mmTo(HeightMM, 300); }
int64_t PaperSpec::WidthThousandths() const { return mmTo(WidthMM, 1000); }
int64_t PaperSpec::HeightThousandths() const { return mmTo(HeightMM, 1000); }

PaperSpec GetPaperSpec(std::string_view id) {
  auto key = ToLowerASCII(TrimSpace(id));
  for (auto& p : paperTable())
    if (p.ID == key) return p;
  // The fallback relies on "a4" being the first row.
  return paperTable()[0];
}

}  // namespace tolvane::model
