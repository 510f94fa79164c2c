// Page bytes from a scanner into NormalizeToJPEG: never crash, and a success
// is a real page with a thumbnail within the bound.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imaging/jpeg.h"

using namespace tolvane::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto page = NormalizeToJPEG(in, 64);
  if (!page) {
    if (page.error().Text().rfind("ошибка декодирования изображения: ", 0) != 0 &&
        page.error().Text().rfind("jpeg: ", 0) != 0)
      std::abort();
    return 0;
  }
  if (page->Width <= 0 || page->Height <= 0 || page->JPEG.empty()) std::abort();
  auto thumb = ReadJPEGInfo(page->Thumbnail);
  if (!thumb || thumb->Width > 64 || thumb->Height > 64) std::abort();
  const Size want = resizeFitSize(page->Width, page->Height, 64);
  if (thumb->Width != want.Width || thumb->Height != want.Height) std::abort();
  return 0;
}
