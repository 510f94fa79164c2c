// Page edits and the demo page.

#include "imaging/edit.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvane::imaging {

namespace {

// Turns a stored page into an edited JPEG with a thumbnail, and draws a synthetic page. RenderEdit
// decodes the original, rotates it, filters the turned pixels, then encodes the result and a
// reduced copy; the first step to fail ends the chain with its error. Pixels travel between the
// helpers as four RGBA bytes packed in a uint32_t, and the images built here start uninitialised,
// so each drawing loop has to cover its whole target.
constexpr int kEditQuality = 92;
constexpr int kThumbQuality = 80;
constexpr int kDemoQuality = 86;

// The pixel at x of a row as four RGBA bytes.
inline uint32_t rgbaAt(const Image& img, const uint8_t* row, int x) {
  uint8_t px[4];
  if (img.Format == PixelFormat::Gray8) {
    px[0] = px[1] = px[2] = row[x];
    px[3] = 255;
  } else {
    std::memcpy(px, row + 4 * static_cast<size_t>(x), 4);
  }
  // Packing by memcpy keeps the bytes in memory order on either endianness, so the value is for
  // copying, not for shifts or arithmetic.
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

// Assumes four bytes per pixel and checks no bounds: the target must be RGBA8 and callers clip
// first.
inline void putPixel(Image& img, int x, int y, uint32_t v) {
  std::memcpy(img.Row(y) + 4 * static_cast<size_t>(x), &v, 4);
}

// The range test comes before the cast because converting an out-of-range double to int is
// undefined. Fractions are dropped, not rounded: 254.9 gives 254.
inline uint8_t clampTruncate(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Products of every 8-bit value with a luminance weight; each entry is
// exactly the double the per-pixel product would give.
struct LumaTables {
  std::array<double, 256> r, g, b;
  LumaTables() {
    for (int i = 0; i < 256; i++) {
      const double c = i;
      r[i] = 0.299 * c;
      g[i] = 0.587 * c;
      b[i] = 0.114 * c;
    }
  }
};

const LumaTables& lumaTables() {
  // Built once on first use; C++ makes that initialisation thread-safe, and later calls only read.
  static const LumaTables t;
  return t;
}

// Both corners are inclusive. A rectangle wholly outside the image, or with x1 < x0, draws
// nothing.
void fillRect(Image& img, int x0, int y0, int x1, int y1, uint32_t color) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width - 1);
  y1 = std::min(y1, img.Height - 1);
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) putPixel(img, x, y, color);
}

uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t px[4] = {r, g, b, 255};
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

}  // namespace

// C++ remainders keep the sign, hence the second step: -90 stays -90, becomes 270 and ends as 270,
// while 360 ends as 0.
int NormalizeRotation(int degrees) { return ((degrees % 360) + 360) % 360; }

Image rotateImage(Image img, int rotation) {
  if (rotation != 90 && rotation != 180 && rotation != 270) return img;
  const int w = img.Width, h = img.Height;
  const bool quarter = rotation != 180;
  Image out = Image::New(quarter ? h : w, quarter ? w : h, PixelFormat::RGBA8);
  // Tiles keep both the rows read and the columns written in cache.
  constexpr int kTile = 64;
  for (int ty = 0; ty < h; ty += kTile) {
    const int yEnd = std::min(h, ty + kTile);
    for (int tx = 0; tx < w; tx += kTile) {
      const int xEnd = std::min(w, tx + kTile);
      for (int y = ty; y < yEnd; y++) {
        const uint8_t* row = img.Row(y);
        for (int x = tx; x < xEnd; x++) {
          const uint32_t v = rgbaAt(img, row, x);
          switch (rotation) {
            // With w = 3 and h = 2, source (0, 0) lands at (1, 0), the top right corner; for 270
            // it lands at (0, 2), the bottom left.
            case 90: putPixel(out, h - 1 - y, x, v); break;
            case 180: putPixel(out, w - 1 - x, h - 1 - y, v); break;
            default: putPixel(out, y, w - 1 - x, v); break;
          }
        }
      }
    }
  }
  return out;
}

Image applyFilter(const Image& img, std::string_view filter) {
  enum { None, Document, Grayscale, BW } kind = None;
  if (filter == "document") kind = Document;
  else if (filter == "grayscale") kind = Grayscale;
  else if (filter == "bw") kind = BW;

  std::array<uint8_t, 256> documentLUT{};
  // Contrast around 128, then a lift of 18: 0 gives -22.96 and clamps to 0, 128 gives 146, 200
  // gives 241, and 211 upwards saturates at 255.
  if (kind == Document)
    for (int i = 0; i < 256; i++) documentLUT[i] = clampTruncate((static_cast<double>(i) - 128) * 1.32 + 128 + 18);
  const LumaTables& t = lumaTables();

  Image out = Image::New(img.Width, img.Height, PixelFormat::RGBA8);
  for (int y = 0; y < img.Height; y++) {
    const uint8_t* src = img.Row(y);
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < img.Width; x++, dst += 4) {
      uint8_t px[4];
      const uint32_t v = rgbaAt(img, src, x);
      std::memcpy(px, &v, 4);
      const uint8_t r = px[0], g = px[1], b = px[2];
      switch (kind) {
        case Grayscale: {
          // Floating-point sums depend on their order, and the result is truncated, so reordering
          // the terms could shift a grey level by one.
          const double lum = (t.g[g] + t.r[r]) + t.b[b];
          dst[0] = dst[1] = dst[2] = clampTruncate(lum);
          break;
        }
        case BW: {
          const double lum = (t.g[g] + t.r[r]) + t.b[b];
          // Steep contrast rather than a hard threshold: luminance below about 71 turns black and
          // above about 162 white, while 100 still gives grey 81.
          dst[0] = dst[1] = dst[2] = clampTruncate(2.8 * (lum - 128) + 128 + 32);
          break;
        }
        case Document:
          dst[0] = documentLUT[r];
          dst[1] = documentLUT[g];
          dst[2] = documentLUT[b];
          break;
        case None:
          dst[0] = r;
          dst[1] = g;
          dst[2] = b;
          break;
      }
      // Source alpha is dropped. Colours are already premultiplied, so translucent pixels come out
      // as they look over black.
      dst[3] = 255;
    }
  }
  return out;
}

Result<RenderedEdit> RenderEdit(std::string_view original, int rotation, std::string_view filter, int thumbBound) {
  auto decoded = DecodeImage(original);
  if (!decoded) return Fail(std::move(decoded.error()));
  Image img = std::move(decoded->Img);

  const int rot = NormalizeRotation(rotation);
  // rotateImage matches exact angles only, so -90 must already be 270 here; 45 passes through
  // unturned.
  if (rot != 0) img = rotateImage(std::move(img), rot);
  if (!filter.empty() && filter != "original") img = applyFilter(img, filter);

  RenderedEdit r;
  auto enc = EncodeJPEG(img, kEditQuality);
  if (!enc) return Fail(std::move(enc.error()));
  r.JPEG = std::move(*enc);
  // The size is read before img is moved into resizeFit below.
  r.Width = img.Width;
  r.Height = img.Height;
  auto thumb = EncodeJPEG(resizeFit(std::move(img), thumbBound), kThumbQuality);
  if (!thumb) return Fail(std::move(thumb.error()));
  r.Thumbnail = std::move(*thumb);
  return r;
}

Image demoScanImage(int pageNumber) {
  constexpr int kWidth = 840, kHeight = 1188;
  Image img = Image::New(kWidth, kHeight, PixelFormat::RGBA8);
  // Covers every pixel first, since the new image holds indeterminate bytes.
  fillRect(img, 0, 0, kWidth - 1, kHeight - 1, rgb(250, 251, 253));
  fillRect(img, 60, 48, 779, 95, rgb(26, 115, 232));
  // Widened so that 37 * p cannot overflow for large page numbers.
  const int64_t p = pageNumber;
  for (int k = 0; k < 26; k++) {
    // Drawing outside the page is clipped, so odd page numbers only change
    // the line lengths.
    const int64_t cut = (53 * int64_t{k} + 37 * p) % 180;
    // Page 1, first line: cut is 37, so the bar ends at x = 722.
    fillRect(img, 60, 150 + 36 * k, static_cast<int>(759 - cut), 161 + 36 * k, rgb(45, 58, 78));
  }
  // Drawn after the bars, so the frame overlays them while its inside keeps what they painted.
  const uint32_t stamp = rgb(0, 145, 200);
  for (int y = 1008; y <= 1097; y++)
    for (int x = 600; x <= 769; x++)
      if (x < 606 || x > 764 || y < 1014 || y > 1092) putPixel(img, x, y, stamp);
  return img;
}

std::string GenerateDemoScanJPEG(int pageNumber) {
  auto enc = EncodeJPEG(demoScanImage(pageNumber), kDemoQuality);
  // An encoding failure yields an empty string, not an error.
  return enc ? std::move(*enc) : std::string();
}

}  // namespace tolvane::imaging
