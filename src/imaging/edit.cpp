#include "imaging/edit.h"

namespace tolvane::imaging {

int NormalizeRotation(int degrees) { return ((degrees % 360) + 360) % 360; }
Result<RenderedEdit> RenderEdit(std::string_view, int, std::string_view, int) { return Fail("not implemented"); }
Image rotateImage(Image img, int) { return img; }
Image applyFilter(const Image& img, std::string_view) { return img; }
std::string GenerateDemoScanJPEG(int) { return {}; }

}  // namespace tolvane::imaging
