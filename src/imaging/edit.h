#pragma once
// Page edits (rotation and filter, always rendered from the untouched scan)
// and the synthetic page of the demo scanners.

#include <string>
#include <string_view>

#include "base/result.h"
#include "imaging/image.h"
#include "imaging/jpeg.h"

namespace tolvane::imaging {

using RenderedEdit = PageImages;

// Rotation in degrees clockwise, any sign and size, brought into 0..359.
int NormalizeRotation(int degrees);

// Decodes the untouched page (JPEG or PNG), rotates it, applies the filter
// ("original"/"" none; "document", "grayscale", "bw"; any other name only
// flattens to RGBA) and encodes it at quality 92 with a quality-80
// thumbnail. A decoder error is returned as it is.
Result<RenderedEdit> RenderEdit(std::string_view original, int rotation, std::string_view filter,
                                int thumbBound);

// Quarter turns for 90 (clockwise), 180 and 270; any other rotation gives the
// image itself. Turned images are RGBA.
Image rotateImage(Image img, int rotation);

// A new opaque RGBA image of the same size with the filter applied.
Image applyFilter(const Image& img, std::string_view filter);

// The demo scanners' page: 840 × 1188 pixels, JPEG at quality 86.
std::string GenerateDemoScanJPEG(int pageNumber);
// The same page before encoding.
Image demoScanImage(int pageNumber);

}  // namespace tolvane::imaging
