// The frame scan and the repair on arbitrary bytes: positions stay inside
// the buffer and the repair never yields an image wider than the frame.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imaging/jpeg.h"
#include "imaging/pdf.h"

using namespace tolvane::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs should look like JPEG; give every input a start-of-image.
  std::string buf("\xFF\xD8", 2);
  buf.append(reinterpret_cast<const char*>(data), size);
  const JPEGFrameScan fs = parseJPEGSOF(buf);
  const auto n = static_cast<int64_t>(buf.size());
  if (fs.SOFPos >= n || fs.ScanStart > n || fs.ScanStart < 0) std::abort();
  if (fs.MCUHeight < 8 || fs.MCUHeight > 32 || fs.MCUHeight % 8 != 0) std::abort();
  if (fs.Found != (fs.SOFPos >= 0 && fs.Width >= 1 && fs.ScanStart > 0)) std::abort();
  if (fs.SOFPos >= 0 && (fs.SOFPos + 9 > n || (fs.ScanStart != 0 && fs.ScanStart <= fs.SOFPos))) std::abort();

  const std::string before = buf;
  auto img = repairScannerJPEG(buf);
  if (buf != before) std::abort();
  if (img) {
    if (!fs.Found || img->Width != fs.Width || img->Height <= 0) std::abort();
    if (fs.Height >= 1 && img->Height > fs.Height && img->Height > 32000) std::abort();
  }

  // The PDF builder reads headers only and must stay calm on anything.
  const std::string pages[] = {buf, std::string(reinterpret_cast<const char*>(data), size)};
  auto pdf = BuildFromJPEGs(pages, "a4");
  if (pdf && pdf->compare(pdf->size() - 6, 6, "%%EOF\n") != 0) std::abort();
  return 0;
}
