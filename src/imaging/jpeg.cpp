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

Size resizeFitSize(int width, int height, int bound) {
  if (bound <= 0 || (width <= bound && height <= bound)) return {width, height};
  const double s = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  const int w = std::max(1, static_cast<int>(std::round(width * s)));
  const int h = std::max(1, static_cast<int>(std::round(height * s)));
  return {w, h};
}

Image resizeFit(Image img, int bound) {
  if (bound <= 0 || (img.Width <= bound && img.Height <= bound)) return img;
  const double s = std::min(static_cast<double>(bound) / img.Width, static_cast<double>(bound) / img.Height);
  const Size size = resizeFitSize(img.Width, img.Height, bound);
  Image out = Image::New(size.Width, size.Height, PixelFormat::RGBA8);

  std::vector<int> srcX(static_cast<size_t>(size.Width));
  for (int x = 0; x < size.Width; x++) srcX[x] = std::min(static_cast<int>(x / s), img.Width - 1);
  const bool gray = img.Format == PixelFormat::Gray8;
  for (int y = 0; y < size.Height; y++) {
    const int sy = std::min(static_cast<int>(y / s), img.Height - 1);
    const uint8_t* src = img.Row(sy);
    uint8_t* dst = out.Row(y);
    if (gray) {
      for (int x = 0; x < size.Width; x++, dst += 4) {
        const uint8_t v = src[srcX[x]];
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < size.Width; x++, dst += 4) std::memcpy(dst, src + 4 * srcX[x], 4);
    }
  }
  return out;
}

Result<NormalizedPage> NormalizeToJPEG(std::string_view data, int thumbBound) {
  Image img;
  ImageFormat format = ImageFormat::JPEG;
  bool repaired = false;
  auto decoded = DecodeImage(data);
  if (decoded) {
    img = std::move(decoded->Img);
    format = decoded->Format;
  } else {
    if (data.size() > 4 && at(data, 0) == 0xFF && at(data, 1) == 0xD8) {
      if (auto fixed = repairScannerJPEG(data)) {
        img = std::move(*fixed);
        repaired = true;
      }
    }
    if (!repaired) return Fail(Error::Wrapf(decoded.error(), "ошибка декодирования изображения: {}", decoded.error()));
  }

  NormalizedPage page;
  page.Width = img.Width;
  page.Height = img.Height;
  if (format == ImageFormat::JPEG && !repaired) {
    page.JPEG.assign(data);
  } else {
    auto enc = EncodeJPEG(img, kPageQuality);
    if (!enc) return Fail(std::move(enc.error()));
    page.JPEG = std::move(*enc);
  }
  auto thumb = EncodeJPEG(resizeFit(std::move(img), thumbBound), kThumbQuality);
  if (!thumb) return Fail(std::move(thumb.error()));
  page.Thumbnail = std::move(*thumb);
  return page;
}

}  // namespace tolvane::imaging
