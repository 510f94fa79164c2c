#pragma once
// Decoded raster images and the JPEG/PNG codecs the imaging functions share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvane::imaging {

// An allocator that leaves new elements uninitialised, so that large pixel
// buffers are not written twice (once with zeros, once by the decoder) and
// pages of a buffer that a failed decode never reached are never touched.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

enum class PixelFormat {
  Gray8,  // one byte per pixel
  RGBA8,  // four bytes per pixel; colour already multiplied by alpha
};

// An 8-bit image with its origin at (0, 0), rows stored top to bottom
// without padding.
struct Image {
  int Width = 0;
  int Height = 0;
  PixelFormat Format = PixelFormat::RGBA8;
  PixelBuffer Pix;

  int Channels() const { return Format == PixelFormat::Gray8 ? 1 : 4; }
  size_t Stride() const { return static_cast<size_t>(Width) * Channels(); }
  bool Empty() const { return Width <= 0 || Height <= 0; }
  const uint8_t* Row(int y) const { return Pix.data() + Stride() * static_cast<size_t>(y); }
  uint8_t* Row(int y) { return Pix.data() + Stride() * static_cast<size_t>(y); }

  // An image of the size; its pixels are uninitialised.
  static Image New(int width, int height, PixelFormat format);
};

// The only two formats pages may arrive in.
enum class ImageFormat { JPEG, PNG };

struct DecodedImage {
  Image Img;
  ImageFormat Format = ImageFormat::JPEG;
};

// Largest page the decoders accept, in pixels (legal paper at 1200 dpi is
// about 171 million). Larger headers fail before any pixel memory is taken.
inline constexpr int64_t kMaxImagePixels = 200'000'000;

// Decodes a JPEG or PNG stream, recognised by its signature. The JPEG
// decoder is strict: a stream that ends before its frame is complete, a scan
// that runs out of entropy-coded data and corrupt entropy data all fail; only
// extraneous bytes in front of a marker are skipped silently.
Result<DecodedImage> DecodeImage(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);

// Where a line-by-line JPEG decode puts its lines. Begin is called once with
// the frame size and pixel format and returns false when the sink cannot
// take the image (out of memory); Row gives the buffer for line y (one
// row of the format); Done says that line y has been written there.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool Begin(int width, int height, PixelFormat format) noexcept = 0;
  virtual uint8_t* Row(int y) noexcept = 0;
  virtual void Done(int y) noexcept = 0;
};
// The same strict decode as DecodeJPEG, without keeping the whole image.
Result<void> DecodeJPEGRows(std::string_view data, RowSink& sink);
Result<Image> DecodePNG(std::string_view data);

// What a JPEG header tells without decoding the picture.
struct JPEGInfo {
  int Width = 0;
  int Height = 0;
  int Components = 0;          // 1 grey, 3 colour, 4 CMYK/YCCK
  bool AdobeInverted = false;  // four components stored inverted (Adobe marker)
};
// Reads the markers up to the first scan; the entropy-coded data is not
// touched.
Result<JPEGInfo> ReadJPEGInfo(std::string_view data);

// Baseline JPEG at the quality (1..100): greyscale images as one component,
// all others as YCbCr with chroma halved in both directions.
Result<std::string> EncodeJPEG(const Image& img, int quality);

}  // namespace tolvane::imaging
