#include "imaging/jpeg.h"

namespace tolvane::imaging {

Result<NormalizedPage> NormalizeToJPEG(std::string_view, int) { return Fail("not implemented"); }
JPEGFrameScan parseJPEGSOF(std::string_view) { return {}; }
Result<Image> repairScannerJPEG(std::string_view) { return Fail("not implemented"); }
Image resizeFit(Image img, int) { return img; }
Size resizeFitSize(int w, int h, int) { return {w, h}; }

}  // namespace tolvane::imaging
