// Page bytes from a scanner into NormalizeToJPEG: never crash, and a success
// is a real page with a thumbnail within the bound, which page edits and the
// PDF builder then read without trouble.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imaging/edit.h"
#include "imaging/jpeg.h"
#include "imaging/pdf.h"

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

  static const char* const kFilters[] = {"original", "document", "grayscale", "bw", "other"};
  const int rotation = size ? static_cast<int>(data[size - 1]) * 45 - 900 : 0;
  const char* filter = kFilters[size % 5];
  auto edit = RenderEdit(page->JPEG, rotation, filter, 64);
  if (!edit) std::abort();
  const bool quarter = NormalizeRotation(rotation) == 90 || NormalizeRotation(rotation) == 270;
  if (edit->Width != (quarter ? page->Height : page->Width)) std::abort();

  const std::string pages[] = {page->JPEG, edit->JPEG};
  auto pdf = BuildFromJPEGs(pages, size % 2 ? "fit" : "a4");
  if (!pdf || pdf->find("/Count 2 >>") == std::string::npos) std::abort();
  return 0;
}
