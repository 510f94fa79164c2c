#pragma once
// Turning scanner output into a stored page: a JPEG any decoder reads, its
// pixel size and a small thumbnail. Streams that network scanners send in a
// form strict decoders reject are mended.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "imaging/image.h"

namespace tolvane::imaging {

// A page ready for the document library (also what a page edit renders).
struct PageImages {
  std::string JPEG;       // the page image
  std::string Thumbnail;  // at most the thumbnail bound on its longer side
  int Width = 0;          // pixels of the page image
  int Height = 0;
};
using NormalizedPage = PageImages;

// Page bytes (JPEG or PNG) → page JPEG (clean JPEG input kept byte for byte;
// PNG and mended JPEG re-encoded at quality 92) and thumbnail (quality 80).
// Undecodable input fails with "ошибка декодирования изображения: <error>".
Result<NormalizedPage> NormalizeToJPEG(std::string_view data, int thumbBound);

// The frame header and scan start of a JPEG stream, from a marker walk up to
// the first scan.
struct JPEGFrameScan {
  int64_t SOFPos = -1;    // position of the 0xFF that begins the SOF marker
  int Height = 0;         // lines, from the SOF (may be 0: given later by DNL)
  int Width = 0;          // samples per line, from the SOF
  int MCUHeight = 8;      // 8 × the largest vertical sampling factor
  int64_t ScanStart = 0;  // first byte of entropy-coded data; 0 when none
  bool Found = false;     // SOF seen, width ≥ 1 and a scan start seen
};
JPEGFrameScan parseJPEGSOF(std::string_view data);

// Rebuilds a decodable image from a JPEG stream with a zero frame height and
// a DNL segment, without an end-of-image marker, or cut short. Errors: "SOF
// header not found", "invalid JPEG height", "unable to recover scanner JPEG"
// or the decoder's error on a one-row probe.
Result<Image> repairScannerJPEG(std::string_view data);

// Nearest-neighbour downscale so that neither side exceeds the bound; the
// image itself when it already fits or the bound is not positive. A scaled
// result is RGBA.
Image resizeFit(Image img, int bound);

// The size resizeFit gives for an image of the size.
struct Size {
  int Width = 0;
  int Height = 0;
};
Size resizeFitSize(int width, int height, int bound);

}  // namespace tolvane::imaging
