// JPEG and PNG codecs on libjpeg-turbo and libpng.
//
// The JPEG decoder is made strict on purpose: libjpeg only warns when the
// entropy-coded data runs out, when it is corrupt, or when the file ends
// early, and then pads the picture with grey. Here each of those warnings
// ends the decode with an error, so a stream whose frame asks for more lines
// than it carries fails. Bytes skipped in front of a marker (for example the
// rest of a scan after the requested lines, up to the end-of-image marker)
// and harmless header oddities stay silent.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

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

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// A progressive stream may carry any number of scans, each a full pass over
// the coefficients; hostile input could make one page cost minutes. Real
// encoders write around ten.
constexpr int kMaxJPEGScans = 500;

struct StrictJPEGError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<StrictJPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpegErrorExit(j_common_ptr cinfo) { jpegFail(cinfo); }

// Warnings that leave the picture intact; every other warning means
// missing or damaged image data.
bool harmlessJPEGWarning(int code) {
  switch (code) {
    case JWRN_EXTRANEOUS_DATA:  // bytes skipped in front of a marker
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return true;
    default:
      return false;
  }
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  if (harmlessJPEGWarning(cinfo->err->msg_code)) return;
  jpegFail(cinfo);
}

void jpegOutputMessage(j_common_ptr) {}

void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJPEGScans) {
    auto* err = reinterpret_cast<StrictJPEGError*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG stream has more than %d scans",
                  kMaxJPEGScans);
    std::longjmp(err->jump, 1);
  }
}

// The source hands the stream to libjpeg in small pieces. libjpeg-turbo's
// fast Huffman path, taken only while a large amount of data is buffered,
// turns an invalid code into a zero coefficient without a warning; with
// pieces below its threshold every code goes through the checking path.
constexpr size_t kJPEGSourceChunk = 256;

struct ChunkedSource {
  jpeg_source_mgr pub;
  const JOCTET* data;
  size_t size;
  size_t pos;
};

void chunkInit(j_decompress_ptr) {}
void chunkTerm(j_decompress_ptr) {}

boolean chunkFill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<ChunkedSource*>(cinfo->src);
  static const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};
  if (src->pos >= src->size) {
    WARNMS(cinfo, JWRN_JPEG_EOF);  // fails through the strict handler
    src->pub.next_input_byte = kFakeEOI;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  const size_t n = std::min(kJPEGSourceChunk, src->size - src->pos);
  src->pub.next_input_byte = src->data + src->pos;
  src->pub.bytes_in_buffer = n;
  src->pos += n;
  return TRUE;
}

void chunkSkip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<ChunkedSource*>(cinfo->src);
  if (count <= 0) return;
  auto left = static_cast<size_t>(count);
  while (left > src->pub.bytes_in_buffer) {
    left -= src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
    chunkFill(cinfo);
  }
  src->pub.next_input_byte += left;
  src->pub.bytes_in_buffer -= left;
}

void setChunkedSource(j_decompress_ptr cinfo, ChunkedSource& src, std::string_view data) {
  src.pub.init_source = chunkInit;
  src.pub.fill_input_buffer = chunkFill;
  src.pub.skip_input_data = chunkSkip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = chunkTerm;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.data = reinterpret_cast<const JOCTET*>(data.data());
  src.size = data.size();
  src.pos = 0;
  cinfo->src = &src.pub;
}

void installStrictErrors(jpeg_common_struct* cinfo, StrictJPEGError& err) {
  cinfo->err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegEmitMessage;
  err.pub.output_message = jpegOutputMessage;
  err.message[0] = '\0';
}

std::string jpegErrorText(const char* message) { return std::string("jpeg: ") + message; }

bool pixelCountAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxImagePixels;
}

// Holds the whole decoded image.
class ImageSink final : public RowSink {
 public:
  explicit ImageSink(Image& out) : out_(out) {}
  bool Begin(int width, int height, PixelFormat format) noexcept override {
    try {
      out_ = Image::New(width, height, format);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uint8_t* Row(int y) noexcept override { return out_.Row(y); }
  void Done(int) noexcept override {}

 private:
  Image& out_;
};

// Decodes into the sink. Returns false with the error text on failure.
// Nothing with a destructor lives in this frame across the setjmp.
bool decodeJPEGInto(std::string_view data, RowSink& sink, std::string& errText) {
  jpeg_decompress_struct cinfo;
  StrictJPEGError err;
  jpeg_progress_mgr progress;
  ChunkedSource source;
  unsigned char* volatile rowBuf = nullptr;
  installStrictErrors(reinterpret_cast<jpeg_common_struct*>(&cinfo), err);
  if (setjmp(err.jump)) {
    errText = jpegErrorText(err.message);
    jpeg_destroy_decompress(&cinfo);
    std::free(rowBuf);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = jpegProgress;
  cinfo.progress = &progress;
  setChunkedSource(&cinfo, source, data);
  jpeg_read_header(&cinfo, TRUE);

  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (!pixelCountAllowed(cinfo.image_width, cinfo.image_height)) {
    errText = "jpeg: image too large";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);

  const int w = static_cast<int>(cinfo.output_width);
  const int h = static_cast<int>(cinfo.output_height);
  bool allocated = sink.Begin(w, h, gray ? PixelFormat::Gray8 : PixelFormat::RGBA8);
  if (allocated && cmyk) {
    rowBuf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * 4));
    allocated = rowBuf != nullptr;
  }
  if (!allocated) {
    errText = "jpeg: out of memory";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    uint8_t* dst = sink.Row(y);
    JSAMPROW row = cmyk ? rowBuf : dst;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) {
      // Stored inverted, as Adobe writes it: 255 means no ink.
      for (int x = 0; x < w; x++) {
        const unsigned c = rowBuf[4 * x], m = rowBuf[4 * x + 1], yy = rowBuf[4 * x + 2],
                       k = rowBuf[4 * x + 3];
        dst[4 * x] = static_cast<uint8_t>(c * k / 255);
        dst[4 * x + 1] = static_cast<uint8_t>(m * k / 255);
        dst[4 * x + 2] = static_cast<uint8_t>(yy * k / 255);
        dst[4 * x + 3] = 255;
      }
    }
    sink.Done(y);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(rowBuf);
  return true;
}

bool readJPEGInfoInto(std::string_view data, JPEGInfo& info, std::string& errText) {
  jpeg_decompress_struct cinfo;
  StrictJPEGError err;
  installStrictErrors(reinterpret_cast<jpeg_common_struct*>(&cinfo), err);
  if (setjmp(err.jump)) {
    errText = jpegErrorText(err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  info.Width = static_cast<int>(cinfo.image_width);
  info.Height = static_cast<int>(cinfo.image_height);
  info.Components = cinfo.num_components;
  info.AdobeInverted = cinfo.saw_Adobe_marker && cinfo.num_components == 4;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encodeJPEGInto(const Image& img, int quality, std::string& out, std::string& errText) {
  jpeg_compress_struct cinfo;
  StrictJPEGError err;
  // libjpeg grows this buffer with malloc and leaves freeing it to us.
  struct {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
  } dest;
  installStrictErrors(reinterpret_cast<jpeg_common_struct*>(&cinfo), err);
  if (setjmp(err.jump)) {
    errText = jpegErrorText(err.message);
    jpeg_destroy_compress(&cinfo);
    std::free(dest.buf);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &dest.buf, &dest.size);
  const bool gray = img.Format == PixelFormat::Gray8;
  cinfo.image_width = static_cast<JDIMENSION>(img.Width);
  cinfo.image_height = static_cast<JDIMENSION>(img.Height);
  cinfo.input_components = gray ? 1 : 4;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  // Defaults already give YCbCr with the chroma halved both ways; stated
  // here because the stored pages depend on it.
  if (!gray) {
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  }
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.Row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  bool copied = true;
  try {
    out.assign(reinterpret_cast<const char*>(dest.buf), dest.size);
  } catch (const std::bad_alloc&) {
    copied = false;
    errText = "jpeg: out of memory";
  }
  std::free(dest.buf);
  return copied;
}

// ---- PNG ----

struct PNGReadState {
  std::string_view data;
  size_t pos = 0;
  jmp_buf jump;
  char message[256] = {};
};

void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PNGReadState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "error");
  std::longjmp(st->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep dst, png_size_t len) {
  auto* st = static_cast<PNGReadState*>(png_get_io_ptr(png));
  if (st->data.size() - st->pos < len) png_error(png, "unexpected end of file");
  std::memcpy(dst, st->data.data() + st->pos, len);
  st->pos += len;
}

bool decodePNGInto(std::string_view data, Image& out, std::string& errText) {
  PNGReadState st;
  st.data = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) {
    errText = "png: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;
  if (!info || setjmp(st.jump)) {
    errText = std::string("png: ") + (info ? st.message : "out of memory");
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::free(rows);
    return false;
  }
  png_set_read_fn(png, &st, pngRead);
  png_set_user_limits(png, 1'000'000, 1'000'000);
  png_read_info(png, info);

  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!pixelCountAllowed(w, h)) png_error(png, "image too large");

  // Sixteen-bit samples keep their high byte; everything else is expanded
  // to 8 bits. Grey without transparency stays one channel.
  png_set_strip_16(png);
  png_set_expand(png);
  const bool gray = (colorType == PNG_COLOR_TYPE_GRAY) && !hasTRNS;
  if (!gray) {
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
      png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * (gray ? 1 : 4))
    png_error(png, "unsupported pixel layout");

  bool allocated = true;
  try {
    out = Image::New(static_cast<int>(w), static_cast<int>(h),
                     gray ? PixelFormat::Gray8 : PixelFormat::RGBA8);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (allocated) {
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    allocated = rows != nullptr;
  }
  if (!allocated) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < h; y++) rows[y] = out.Row(static_cast<int>(y));
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::free(rows);

  if (!gray) {
    // Straight alpha to premultiplied, in 16-bit arithmetic and then back
    // to the high byte, so that a translucent pixel's colour is what it
    // shows over black.
    uint8_t* p = out.Pix.data();
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; i++, p += 4) {
      const uint32_t a = p[3];
      if (a == 255) continue;
      const uint32_t a16 = a * 0x101;
      for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(((p[c] * 0x101u) * a16 / 0xFFFF) >> 8);
    }
  }
  return true;
}

}  // namespace

Result<Image> DecodeJPEG(std::string_view data) {
  Image img;
  ImageSink sink(img);
  std::string errText;
  if (!decodeJPEGInto(data, sink, errText)) return Fail(std::move(errText));
  return img;
}

Result<void> DecodeJPEGRows(std::string_view data, RowSink& sink) {
  std::string errText;
  if (!decodeJPEGInto(data, sink, errText)) return Fail(std::move(errText));
  return Ok();
}

Result<Image> DecodePNG(std::string_view data) {
  Image img;
  std::string errText;
  if (!decodePNGInto(data, img, errText)) return Fail(std::move(errText));
  return img;
}

Result<DecodedImage> DecodeImage(std::string_view data) {
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xD8) {
    auto img = DecodeJPEG(data);
    if (!img) return Fail(std::move(img.error()));
    return DecodedImage{std::move(*img), ImageFormat::JPEG};
  }
  if (data.substr(0, kPNGSignature.size()) == kPNGSignature) {
    auto img = DecodePNG(data);
    if (!img) return Fail(std::move(img.error()));
    return DecodedImage{std::move(*img), ImageFormat::PNG};
  }
  return Fail("image: unknown format");
}

Result<JPEGInfo> ReadJPEGInfo(std::string_view data) {
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0xFF || static_cast<uint8_t>(data[1]) != 0xD8)
    return Fail("jpeg: not a JPEG stream");
  JPEGInfo info;
  std::string errText;
  if (!readJPEGInfoInto(data, info, errText)) return Fail(std::move(errText));
  return info;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.Empty()) return Fail("jpeg: empty image");
  if (img.Width > JPEG_MAX_DIMENSION || img.Height > JPEG_MAX_DIMENSION)
    return Fail("jpeg: image too large to encode");
  if (img.Pix.size() < img.Stride() * static_cast<size_t>(img.Height)) return Fail("jpeg: pixel buffer too small");
  std::string out;
  std::string errText;
  if (!encodeJPEGInto(img, std::clamp(quality, 1, 100), out, errText)) return Fail(std::move(errText));
  return out;
}

}  // namespace tolvane::imaging
