#include "imaging/image.h"

namespace tolvane::imaging {

Image Image::New(int width, int height, PixelFormat format) {
  Image img;
  img.Width = width;
  img.Height = height;
  img.Format = format;
  img.Pix.resize(img.Stride() * static_cast<size_t>(height));
  return img;
}

Result<DecodedImage> DecodeImage(std::string_view) { return Fail("not implemented"); }
Result<Image> DecodeJPEG(std::string_view) { return Fail("not implemented"); }
Result<Image> DecodePNG(std::string_view) { return Fail("not implemented"); }
Result<std::string> EncodeJPEG(const Image&, int) { return Fail("not implemented"); }

}  // namespace tolvane::imaging
