// Page normalisation: decode, mend scanner streams, thumbnail.

#include "imaging/jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvane::imaging {

namespace {

constexpr int kPageQuality = 92;
constexpr int kThumbQuality = 80;

// With neither a frame height nor a DNL line count, the repair searches up
// to this many MCU rows.
constexpr int kUnknownHeightMCURows = 1200;
// Larger DNL line counts are taken for garbage.
constexpr int kMaxDNLLines = 32000;

inline uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool endsWithEOI(std::string_view d) {
  return d.size() >= 2 && at(d, d.size() - 2) == 0xFF && at(d, d.size() - 1) == 0xD9;
}

void setFrameHeight(std::string& d, int64_t sofPos, int height) {
  d[static_cast<size_t>(sofPos + 5)] = static_cast<char>((height >> 8) & 0xFF);
  d[static_cast<size_t>(sofPos + 6)] = static_cast<char>(height & 0xFF);
}

Result<Image> decodeWithHeight(std::string_view d, int64_t sofPos, int height) {
  std::string trial(d);
  setFrameHeight(trial, sofPos, height);
  return DecodeJPEG(trial);
}

}  // namespace

JPEGFrameScan parseJPEGSOF(std::string_view d) {
  JPEGFrameScan r;
  const size_t n = d.size();
  if (n < 20 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return r;

  size_t pos = 2;
  while (n - pos >= 4) {
    if (at(d, pos) != 0xFF) {
      pos++;
      continue;
    }
    size_t p = pos + 1;
    while (p < n && at(d, p) == 0xFF) p++;  // fill bytes
    if (p >= n) break;
    const uint8_t code = at(d, p);
    if (code == 0x00 || code == 0xD9) break;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // TEM, RSTn: no length
      pos = p + 1;
      continue;
    }
    if (n - p < 3) break;
    const size_t len = (size_t{at(d, p + 1)} << 8) | at(d, p + 2);
    if (len < 2) break;
    const size_t e = p + len + 1;
    if (e > n) break;
    if ((code == 0xC0 || code == 0xC1 || code == 0xC2) && len >= 8) {
      r.SOFPos = static_cast<int64_t>(p) - 1;
      r.Height = (at(d, p + 4) << 8) | at(d, p + 5);
      r.Width = (at(d, p + 6) << 8) | at(d, p + 7);
      const int components = at(d, p + 8);
      int maxV = 1;
      for (int j = 0; j < components && p + 3 * j + 11 < e; j++) {
        const int v = at(d, p + 3 * j + 10) & 0x0F;
        if (v <= 4 && v > maxV) maxV = v;
      }
      r.MCUHeight = 8 * maxV;
    } else if (code == 0xDA) {
      r.ScanStart = static_cast<int64_t>(e);
      break;
    }
    pos = e;
  }
  r.Found = r.SOFPos >= 0 && r.Width >= 1 && r.ScanStart > 0;
  return r;
}

Result<Image> repairScannerJPEG(std::string_view data) {
  const JPEGFrameScan fs = parseJPEGSOF(data);
  if (!fs.Found) return Fail("SOF header not found");

  std::string work(data);
  if (!endsWithEOI(work)) work.append("\xFF\xD9", 2);

  int knownHeight = fs.Height;
  // A DNL segment after the first scan gives the real line count of a
  // frame that was written before the scanner knew its length.
  for (size_t i = static_cast<size_t>(fs.ScanStart); i + 6 <= work.size();) {
    if (at(work, i) != 0xFF) {
      i++;
      continue;
    }
    const uint8_t next = at(work, i + 1);
    if (next == 0x00) {
      i += 2;
      continue;
    }
    if (next == 0xDC && at(work, i + 2) == 0x00 && at(work, i + 3) == 0x04) {
      const int lines = (at(work, i + 4) << 8) | at(work, i + 5);
      if (lines == 0 || lines > kMaxDNLLines) break;
      std::string withoutDNL = work.substr(0, i) + work.substr(i + 6);
      setFrameHeight(withoutDNL, fs.SOFPos, lines);
      auto img = DecodeJPEG(withoutDNL);
      if (img) return img;
      work = std::move(withoutDNL);
      knownHeight = lines;
      break;
    }
    if (next == 0xD9) break;
    i++;
  }

  const int mcuH = fs.MCUHeight;
  const int bound = knownHeight >= 1 ? (knownHeight + mcuH - 1) / mcuH : kUnknownHeightMCURows;
  if (bound <= 0) return Fail("invalid JPEG height");

  if (auto probe = decodeWithHeight(work, fs.SOFPos, mcuH); !probe) return Fail(std::move(probe.error()));

  // The decoder fails as soon as the frame asks for more rows than the
  // entropy-coded data holds, so the decodable heights form a prefix.
  int low = 1, high = bound;
  std::optional<Image> best;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    int trialHeight = mid * mcuH;
    if (knownHeight >= 1 && knownHeight < trialHeight) trialHeight = knownHeight;
    auto img = decodeWithHeight(work, fs.SOFPos, trialHeight);
    if (img) {
      best = std::move(*img);
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (!best) return Fail("unable to recover scanner JPEG");
  return std::move(*best);
}

namespace {

// The nearest-neighbour mapping of resizeFit: scale, target size and, per
// target column, the source column.
struct FitPlan {
  bool Scale = false;
  double S = 1;
  Size Target;
  std::vector<int> SrcX;

  FitPlan(int width, int height, int bound) : Target{width, height} {
    if (bound <= 0 || (width <= bound && height <= bound)) return;
    Scale = true;
    S = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
    Target.Width = std::max(1, static_cast<int>(std::round(width * S)));
    Target.Height = std::max(1, static_cast<int>(std::round(height * S)));
    SrcX.resize(static_cast<size_t>(Target.Width));
    for (int x = 0; x < Target.Width; x++) SrcX[x] = std::min(static_cast<int>(x / S), width - 1);
  }
  int SrcY(int y, int height) const { return std::min(static_cast<int>(y / S), height - 1); }

  // One target row (RGBA) from one source row.
  void SampleRow(const uint8_t* src, PixelFormat format, uint8_t* dst) const {
    if (format == PixelFormat::Gray8) {
      for (int x = 0; x < Target.Width; x++, dst += 4) {
        const uint8_t v = src[SrcX[x]];
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < Target.Width; x++, dst += 4) std::memcpy(dst, src + 4 * static_cast<size_t>(SrcX[x]), 4);
    }
  }
};

// Builds resizeFit's result while the page is decoded line by line, so that
// a clean page never needs its full-size image in memory: only the source
// lines the thumbnail samples are looked at.
class ThumbnailSink final : public RowSink {
 public:
  explicit ThumbnailSink(int bound) : bound_(bound) {}

  bool Begin(int width, int height, PixelFormat format) noexcept override {
    width_ = width;
    height_ = height;
    format_ = format;
    try {
      plan_.emplace(width, height, bound_);
      if (!plan_->Scale) {
        thumb_ = Image::New(width, height, format);
      } else {
        thumb_ = Image::New(plan_->Target.Width, plan_->Target.Height, PixelFormat::RGBA8);
        line_.resize(static_cast<size_t>(width) * (format == PixelFormat::Gray8 ? 1 : 4));
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uint8_t* Row(int y) noexcept override { return plan_->Scale ? line_.data() : thumb_.Row(y); }
  void Done(int y) noexcept override {
    if (!plan_->Scale) return;
    while (next_ < thumb_.Height && plan_->SrcY(next_, height_) == y) {
      plan_->SampleRow(line_.data(), format_, thumb_.Row(next_));
      next_++;
    }
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  Image& Thumbnail() { return thumb_; }

 private:
  int bound_;
  int width_ = 0, height_ = 0;
  PixelFormat format_ = PixelFormat::RGBA8;
  std::optional<FitPlan> plan_;
  Image thumb_;
  PixelBuffer line_;
  int next_ = 0;
};

}  // namespace

Size resizeFitSize(int width, int height, int bound) { return FitPlan(width, height, bound).Target; }

Image resizeFit(Image img, int bound) {
  const FitPlan plan(img.Width, img.Height, bound);
  if (!plan.Scale) return img;
  Image out = Image::New(plan.Target.Width, plan.Target.Height, PixelFormat::RGBA8);
  for (int y = 0; y < out.Height; y++) plan.SampleRow(img.Row(plan.SrcY(y, img.Height)), img.Format, out.Row(y));
  return out;
}

namespace {

// A page whose bytes cannot be kept (PNG, or a mended JPEG): re-encoded.
Result<NormalizedPage> encodePage(Image img, int thumbBound) {
  NormalizedPage page;
  page.Width = img.Width;
  page.Height = img.Height;
  auto enc = EncodeJPEG(img, kPageQuality);
  if (!enc) return Fail(std::move(enc.error()));
  page.JPEG = std::move(*enc);
  auto thumb = EncodeJPEG(resizeFit(std::move(img), thumbBound), kThumbQuality);
  if (!thumb) return Fail(std::move(thumb.error()));
  page.Thumbnail = std::move(*thumb);
  return page;
}

}  // namespace

Result<NormalizedPage> NormalizeToJPEG(std::string_view data, int thumbBound) {
  const bool looksJPEG = data.size() >= 2 && at(data, 0) == 0xFF && at(data, 1) == 0xD8;
  NormalizedPage page;
  if (looksJPEG) {
    // A clean JPEG is kept as it is; decoding it only proves it readable
    // and feeds the thumbnail.
    ThumbnailSink sink(thumbBound);
    auto clean = DecodeJPEGRows(data, sink);
    if (clean) {
      page.JPEG.assign(data);
      page.Width = sink.Width();
      page.Height = sink.Height();
      auto thumb = EncodeJPEG(sink.Thumbnail(), kThumbQuality);
      if (!thumb) return Fail(std::move(thumb.error()));
      page.Thumbnail = std::move(*thumb);
      return page;
    }
    Result<Image> fixed = data.size() > 4 ? repairScannerJPEG(data) : Fail(clean.error());
    if (!fixed) return Fail(Error::Wrapf(clean.error(), "ошибка декодирования изображения: {}", clean.error()));
    return encodePage(std::move(*fixed), thumbBound);
  }
  auto decoded = DecodeImage(data);
  if (!decoded) return Fail(Error::Wrapf(decoded.error(), "ошибка декодирования изображения: {}", decoded.error()));
  return encodePage(std::move(decoded->Img), thumbBound);
}

}  // namespace tolvane::imaging
