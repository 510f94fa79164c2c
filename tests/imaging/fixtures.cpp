/*
 * Builds test pictures, encodes them with libjpeg and libpng, and then damages or inspects the
 * finished byte streams. Pixels come from the image makers, go through one of the writers into a
 * std::string, and the marker helpers patch that string by byte offset. The functions share no
 * state, and equal arguments give equal pixels, so a test can build the same stream again. The
 * writers have no error path of their own and expect valid options.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace tolvane::imaging::testing {

// The same size and seed give the same picture. The hash uses unsigned arithmetic, where overflow
// wraps by definition.
Image TestPattern(int width, int height, uint32_t seed) {
  Image img = Image::New(width, height, PixelFormat::RGBA8);
  for (int y = 0; y < height; y++) {
    uint8_t* row = img.Row(y);
    for (int x = 0; x < width; x++) {
      uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^ seed * 83492791u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // A ramp from 0 to 255 plus noise of 0 to 31, wrapped to a byte: the last column can reach
      // 286, which becomes 30. The max keeps a picture one pixel wide from dividing by zero.
      row[4 * x] = static_cast<uint8_t>((x * 255 / std::max(1, width - 1) + (h & 31)) & 0xFF);
      row[4 * x + 1] = static_cast<uint8_t>((y * 255 / std::max(1, height - 1) + ((h >> 8) & 31)) & 0xFF);
      row[4 * x + 2] = static_cast<uint8_t>(((x + y) * 3 + ((h >> 16) & 63)) & 0xFF);
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

Image Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Image img = Image::New(width, height, PixelFormat::RGBA8);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
}

Image GrayImage(int width, int height, uint8_t v) {
  Image img = Image::New(width, height, PixelFormat::Gray8);
  std::memset(img.Pix.data(), v, img.Pix.size());
  return img;
}

std::string WriteJPEG(const Image& img, const JPEGOptions& opt) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard handler ends the process on a fatal libjpeg error, so no error return has to be
  // handled below.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null buffer makes libjpeg allocate the output itself and enlarge it as needed. It stays with
  // the caller, hence the free at the end.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = img.Width;
  cinfo.image_height = img.Height;
  const bool srcGray = img.Format == PixelFormat::Gray8;
  cinfo.input_components = srcGray ? 1 : 4;
  // The RGBX layout comes from libjpeg-turbo; it skips the fourth byte, so RGBA rows can be passed
  // as they are and alpha is ignored.
  cinfo.in_color_space = srcGray ? JCS_GRAYSCALE : JCS_EXT_RGBX;
  // The defaults depend on in_color_space, so that is set first. They also fill in the sampling
  // factors, so the changes below must come after.
  jpeg_set_defaults(&cinfo);
  if (opt.Gray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (!opt.Gray && !srcGray) {
    // Only luma is set; chroma keeps its default of 1×1, so 2×2 here gives 4:2:0.
    cinfo.comp_info[0].h_samp_factor = opt.HSamp;
    cinfo.comp_info[0].v_samp_factor = opt.VSamp;
  }
  cinfo.restart_in_rows = opt.RestartRows;
  jpeg_set_quality(&cinfo, opt.Quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.Row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Buffer address and size are final only after jpeg_finish_compress. The copy has to be made
  // before the buffer is freed.
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

std::string WritePNG(const Image& img, bool alpha, bool gray) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng hands out finished pieces, which are appended to out through the I/O pointer. The empty
  // flush function is needed because the default one would treat that pointer as a FILE.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), len);
      },
      [](png_structp) {});
  const int channels = gray ? 1 : alpha ? 4 : 3;
  png_set_IHDR(png, info, img.Width, img.Height, 8,
               gray ? PNG_COLOR_TYPE_GRAY : alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(img.Width) * channels);
  for (int y = 0; y < img.Height; y++) {
    const uint8_t* src = img.Row(y);
    for (int x = 0; x < img.Width; x++) {
      if (img.Format == PixelFormat::Gray8) {
        for (int c = 0; c < channels; c++) row[x * channels + c] = c == 3 ? 255 : src[x];
      } else {
        // For gray output from RGBA only the red channel is taken, with no luminance computed.
        for (int c = 0; c < channels; c++) row[x * channels + c] = src[4 * x + (gray ? 0 : c)];
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Rows are passed on as they are, so each must already hold the packed bytes for its width, bit
// depth and colour type.
std::string WriteRawPNG(const RawPNG& raw) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), len);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, raw.Width, raw.Height, raw.BitDepth, raw.ColorType,
               raw.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> pal;
  for (const auto& c : raw.Palette) pal.push_back({c[0], c[1], c[2]});
  // Palette and transparency must be set before png_write_info, which writes their chunks ahead of
  // the image data.
  if (!pal.empty()) png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
  if (!raw.PaletteAlpha.empty())
    png_set_tRNS(png, info, const_cast<png_bytep>(raw.PaletteAlpha.data()), static_cast<int>(raw.PaletteAlpha.size()),
                 nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& r : raw.Rows) rows.push_back(const_cast<png_bytep>(r.data()));
  // The whole image is needed at once because with Adam7 libpng goes over the rows several times.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Returns the position of the FF byte, so the code is one further and a segment's length starts at
// + 2. It compares bytes without following segments; a caller that wants a marker in the scan
// passes from. The test i + 1 < size also covers empty input.
size_t FindMarker(std::string_view data, uint8_t code, size_t from) {
  for (size_t i = from; i + 1 < data.size(); i++)
    if (static_cast<uint8_t>(data[i]) == 0xFF && static_cast<uint8_t>(data[i + 1]) == code) return i;
  return std::string_view::npos;
}

std::string WithFrameHeight(std::string data, int height) {
  size_t sof = FindMarker(data, 0xC0);
  if (sof == std::string::npos) sof = FindMarker(data, 0xC2);
  if (sof == std::string::npos) throw std::runtime_error("no SOF");
  // The height is big-endian behind the marker, length and precision; 48 is stored as 00 30. The
  // scan stays as it was, so frame and data can be made to disagree.
  data[sof + 5] = static_cast<char>(height >> 8);
  data[sof + 6] = static_cast<char>(height & 0xFF);
  return data;
}

std::string WithoutEOI(std::string_view data) {
  if (data.size() >= 2 && data.substr(data.size() - 2) == "\xFF\xD9") data.remove_suffix(2);
  return std::string(data);
}

std::string DNL(int lines) {
  // The length 4 counts itself and the two bytes of the line number. The explicit size is needed
  // because the literal contains a zero byte.
  std::string s("\xFF\xDC\x00\x04", 4);
  s += static_cast<char>(lines >> 8);
  s += static_cast<char>(lines & 0xFF);
  return s;
}

// The result always ends in EOI, even if the input had none.
std::string InsertBeforeEOI(std::string_view data, std::string_view bytes) {
  std::string s = WithoutEOI(data);
  s += bytes;
  s += "\xFF\xD9";
  return s;
}

Sampling ReadSampling(std::string_view jpeg) {
  Sampling s;
  size_t sof = FindMarker(jpeg, 0xC0);
  if (sof == std::string_view::npos) return s;
  auto b = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  s.Components = b(sof + 9);
  // Each component takes three bytes: id, sampling, table. The first sampling byte is at sof + 11
  // and the second at sof + 14. The high half is horizontal and the low half vertical, so 0x22
  // means 2×2. Without a C0 frame all fields stay 0.
  s.H0 = b(sof + 11) >> 4;
  s.V0 = b(sof + 11) & 15;
  if (s.Components > 1) {
    s.H1 = b(sof + 14) >> 4;
    s.V1 = b(sof + 14) & 15;
  }
  return s;
}

// Both images need the same width and format and at least the given number of rows; their heights
// may differ, so a cropped picture can be compared with the full one.
int MaxChannelDiff(const Image& a, const Image& b, int rows) {
  int worst = 0;
  for (int y = 0; y < rows; y++)
    for (size_t i = 0; i < a.Stride(); i++) worst = std::max(worst, std::abs(int(a.Row(y)[i]) - int(b.Row(y)[i])));
  return worst;
}

}  // namespace tolvane::imaging::testing
