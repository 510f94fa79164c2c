// Local scanners through SANE, where there is no WIA: the same two
// operations, the same records and page texts, with "SANE" in the texts.

#if !defined(_WIN32) && defined(TOLVANE_HAVE_SANE)

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "imaging/image.h"
#include "protocol/drivers.h"
#include "protocol/local/local.h"

namespace tolvane::protocol {

namespace local {
namespace {

using namespace std::chrono_literals;

// SANE's init, device list, open and close are process-wide and not safe to
// run concurrently; scanning on an open handle is.
std::mutex& saneMu() {
  static std::mutex mu;
  return mu;
}

// Called with saneMu held. SANE stays initialised for the life of the process.
bool saneReadyLocked() {
  static bool ok = [] {
    SANE_Int version = 0;
    return sane_init(&version, nullptr) == SANE_STATUS_GOOD;
  }();
  return ok;
}

constexpr auto kDiscoveryLimit = 5s;
// How long a cancelled job's own reading thread gets to stop before the
// watcher cancels the device under it.
constexpr auto kCancelGrace = 300ms;
// A raw frame larger than this is a device gone wrong, not a page.
constexpr size_t kMaxFrameBytes = size_t{1} << 30;

Error saneError(std::string_view msg, SANE_Status st) {
  return Errorf("ошибка SANE: {} ({})", msg, sane_strstatus(st));
}
Error canceledError() { return Error("сканирование отменено", ErrorKind::Canceled); }

// The device list, within the time limit (a backend that hangs while
// looking for devices gives an empty list, not a stuck caller).
std::vector<saneDeviceEntry> listDevices(const Context& ctx, Clock::duration limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<saneDeviceEntry> list;
  };
  auto sh = std::make_shared<Shared>();
  std::thread([sh] {
    std::vector<saneDeviceEntry> list;
    {
      std::lock_guard lk(saneMu());
      const SANE_Device** devs = nullptr;
      if (saneReadyLocked() && sane_get_devices(&devs, SANE_TRUE) == SANE_STATUS_GOOD && devs) {
        for (int i = 0; devs[i]; ++i) {
          saneDeviceEntry e;
          e.Name = devs[i]->name ? devs[i]->name : "";
          e.Vendor = devs[i]->vendor ? devs[i]->vendor : "";
          e.Model = devs[i]->model ? devs[i]->model : "";
          list.push_back(std::move(e));
        }
      }
    }
    std::lock_guard lk(sh->mu);
    sh->list = std::move(list);
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  auto until = Clock::now() + limit;
  std::unique_lock lk(sh->mu);
  while (!sh->done && Clock::now() < until && !ctx.Done()) sh->cv.wait_for(lk, 50ms);
  if (!sh->done) return {};
  return sh->list;
}

// One open device.
class saneDevice {
 public:
  static Result<std::unique_ptr<saneDevice>> Open(const std::string& name) {
    std::lock_guard lk(saneMu());
    if (!saneReadyLocked()) return Fail(saneError("SANE не инициализирован", SANE_STATUS_INVAL));
    SANE_Handle h = nullptr;
    SANE_Status st = sane_open(name.c_str(), &h);
    if (st == SANE_STATUS_DEVICE_BUSY) return Fail(NewDeviceStateError(saneError("сканер занят", st).Text()));
    if (st == SANE_STATUS_ACCESS_DENIED) return Fail(saneError("нет доступа к сканеру", st));
    if (st != SANE_STATUS_GOOD || !h) return Fail(saneError("сканер не найден", st));
    return std::unique_ptr<saneDevice>(new saneDevice(h));
  }
  ~saneDevice() {
    sane_cancel(h_);
    std::lock_guard lk(saneMu());
    sane_close(h_);
  }
  SANE_Handle Handle() const { return h_; }

  // The option's index and descriptor, when it exists and can be set.
  std::pair<int, const SANE_Option_Descriptor*> Find(std::string_view name) const {
    SANE_Int count = 0;
    if (sane_control_option(h_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return {-1, nullptr};
    for (int i = 1; i < count; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, i);
      if (d && d->name && name == d->name && SANE_OPTION_IS_ACTIVE(d->cap) && SANE_OPTION_IS_SETTABLE(d->cap))
        return {i, d};
    }
    return {-1, nullptr};
  }

  std::vector<std::string> StringChoices(std::string_view name) const {
    std::vector<std::string> out;
    auto [i, d] = Find(name);
    if (i < 0 || d->type != SANE_TYPE_STRING || d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return out;
    for (const SANE_String_Const* s = d->constraint.string_list; s && *s; ++s) out.emplace_back(*s);
    return out;
  }

  bool SetString(std::string_view name, const std::string& value) {
    auto [i, d] = Find(name);
    if (i < 0 || d->type != SANE_TYPE_STRING) return false;
    std::vector<char> buf(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), '\0');
    std::memcpy(buf.data(), value.c_str(), value.size());
    return sane_control_option(h_, i, SANE_ACTION_SET_VALUE, buf.data(), nullptr) == SANE_STATUS_GOOD;
  }

  bool SetBool(std::string_view name, bool v) {
    auto [i, d] = Find(name);
    if (i < 0 || d->type != SANE_TYPE_BOOL) return false;
    SANE_Bool b = v ? SANE_TRUE : SANE_FALSE;
    return sane_control_option(h_, i, SANE_ACTION_SET_VALUE, &b, nullptr) == SANE_STATUS_GOOD;
  }

  // Sets a number option to the allowed value nearest to v (in the option's
  // own unit); `useMax` picks the largest allowed value instead.
  bool SetNumber(std::string_view name, double v, bool useMax = false) {
    auto [i, d] = Find(name);
    if (i < 0 || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || d->size != sizeof(SANE_Word))
      return false;
    const bool fixed = d->type == SANE_TYPE_FIXED;
    auto toDouble = [fixed](SANE_Word w) { return fixed ? SANE_UNFIX(w) : static_cast<double>(w); };
    double want = v;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
      const SANE_Range* r = d->constraint.range;
      double lo = toDouble(r->min), hi = toDouble(r->max), q = toDouble(r->quant);
      want = useMax ? hi : std::clamp(v, lo, hi);
      if (q > 0) want = std::min(hi, lo + std::round((want - lo) / q) * q);
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
      const SANE_Word* wl = d->constraint.word_list;
      double best = 0;
      bool have = false;
      for (SANE_Word k = 1; k <= wl[0]; ++k) {
        double c = toDouble(wl[k]);
        if (!have || (useMax ? c > best : std::fabs(c - v) < std::fabs(best - v))) {
          best = c;
          have = true;
        }
      }
      if (!have) return false;
      want = best;
    } else if (useMax) {
      return false;
    }
    SANE_Word w = fixed ? SANE_FIX(want) : static_cast<SANE_Word>(std::lround(want));
    return sane_control_option(h_, i, SANE_ACTION_SET_VALUE, &w, nullptr) == SANE_STATUS_GOOD;
  }

  SANE_Unit Unit(std::string_view name) const {
    auto [i, d] = Find(name);
    return i < 0 ? SANE_UNIT_NONE : d->unit;
  }

 private:
  explicit saneDevice(SANE_Handle h) : h_(h) {}
  SANE_Handle h_;
};

// Calls sane_cancel when the job's context ends while a page is read and
// the reading thread has not stopped by itself shortly after (it checks the
// context between reads). SANE allows sane_cancel from another thread, but
// some backends close their descriptors in it under a running read, so the
// call is kept for a read that really blocks.
class cancelWatcher {
 public:
  cancelWatcher(const Context& ctx, SANE_Handle h) : h_(h) {
    reg_ = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      canceled_ = true;
      cv_.notify_all();
    });
    th_ = std::thread([this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return finished_ || canceled_; });
      if (cv_.wait_for(lk, kCancelGrace, [this] { return finished_; })) return;
      lk.unlock();
      sane_cancel(h_);
    });
  }
  ~cancelWatcher() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    th_.join();
    reg_.Reset();
  }

 private:
  SANE_Handle h_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool canceled_ = false;
  Context::Registration reg_;
  std::thread th_;
};

// Applies source, mode, resolution and scan area. Fails only when a feeder
// job finds no feeder.
Result<void> configure(saneDevice& dev, const model::ScanSettings& s, activity::Logger* log) {
  const bool wantADF = s.Source == "adf" || s.Source == "adf_duplex";
  std::vector<std::string> sources = dev.StringChoices(SANE_NAME_SCAN_SOURCE);
  std::string source = saneSourceChoice(sources, s.Source);
  if (wantADF && source.empty()) {
    return Fail(saneError(
        "Драйвер SANE не переключился на АПД (автоподатчик не найден или не поддерживается этим драйвером). "
        "Попробуйте сетевой протокол WSD или Brother 54921.",
        SANE_STATUS_UNSUPPORTED));
  }
  if (!source.empty() && !dev.SetString(SANE_NAME_SCAN_SOURCE, source) && wantADF) {
    return Fail(saneError("Драйвер SANE не переключился на АПД", SANE_STATUS_INVAL));
  }
  if (s.Source == "adf_duplex" && !ContainsFold(source, "duplex")) dev.SetBool("duplex", true);

  std::string mode = saneModeChoice(dev.StringChoices(SANE_NAME_SCAN_MODE), s.ColorMode);
  if (!mode.empty()) dev.SetString(SANE_NAME_SCAN_MODE, mode);
  if (!dev.SetNumber(SANE_NAME_SCAN_RESOLUTION, static_cast<double>(s.DPI))) {
    dev.SetNumber(SANE_NAME_SCAN_X_RESOLUTION, static_cast<double>(s.DPI));
    dev.SetNumber(SANE_NAME_SCAN_Y_RESOLUTION, static_cast<double>(s.DPI));
  }

  // Scan area: the paper from the top-left corner, or all of it for "auto".
  const bool autoPaper = EqualFold(TrimSpace(s.PaperSize), "auto");
  model::PaperSpec paper = model::GetPaperSpec(s.PaperSize);
  auto extent = [&](const char* name, double mm) {
    SANE_Unit u = dev.Unit(name);
    double v = u == SANE_UNIT_PIXEL ? mm * static_cast<double>(s.DPI) / 25.4 : mm;
    dev.SetNumber(name, v, autoPaper);
  };
  dev.SetNumber(SANE_NAME_SCAN_TL_X, 0);
  dev.SetNumber(SANE_NAME_SCAN_TL_Y, 0);
  extent(SANE_NAME_SCAN_BR_X, static_cast<double>(paper.WidthMM));
  extent(SANE_NAME_SCAN_BR_Y, static_cast<double>(paper.HeightMM));
  activity::Info(log, kLogTag, "SANE: источник={} режим={} dpi={}", source.empty() ? "-" : source,
                 mode.empty() ? "-" : mode, s.DPI);
  return Ok();
}

// One sample of a row as 0..255.
inline uint8_t sample(const uint8_t* row, size_t idx, int depth) {
  switch (depth) {
    case 1: return (row[idx / 8] >> (7 - idx % 8)) & 1 ? 255 : 0;
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + idx * 2, 2);
      return static_cast<uint8_t>(v >> 8);
    }
    default: return row[idx];
  }
}

// Reads one page (one frame, or three for three-pass colour) into an image.
// The caller has started the scan.
Result<imaging::Image> readPage(const Context& ctx, SANE_Handle h) {
  imaging::Image img;
  bool first = true;
  for (;;) {
    SANE_Parameters p{};
    if (SANE_Status st = sane_get_parameters(h, &p); st != SANE_STATUS_GOOD)
      return Fail(saneError("не удалось получить параметры изображения", st));
    if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0 || (p.depth != 1 && p.depth != 8 && p.depth != 16))
      return Fail(saneError("неподдерживаемый формат изображения", SANE_STATUS_UNSUPPORTED));
    const size_t bpl = static_cast<size_t>(p.bytes_per_line);
    std::vector<uint8_t> raw;
    if (p.lines > 0) raw.reserve(std::min(kMaxFrameBytes, bpl * static_cast<size_t>(p.lines)));
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      if (ctx.Done()) return Fail(canceledError());
      SANE_Int len = 0;
      SANE_Status st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
      if (st == SANE_STATUS_EOF) break;
      if (st == SANE_STATUS_CANCELLED || ctx.Done()) return Fail(canceledError());
      if (st != SANE_STATUS_GOOD) return Fail(saneError("ошибка чтения изображения", st));
      if (raw.size() + static_cast<size_t>(len) > kMaxFrameBytes)
        return Fail(saneError("изображение слишком велико", SANE_STATUS_NO_MEM));
      raw.insert(raw.end(), buf.data(), buf.data() + len);
    }
    // Some backends end a cancelled read with a plain end of frame.
    if (ctx.Done()) return Fail(canceledError());
    const int lines = static_cast<int>(raw.size() / bpl);
    if (lines <= 0) return Fail(saneError("сканер не передал изображение", SANE_STATUS_IO_ERROR));
    const int width = p.pixels_per_line;
    if (static_cast<int64_t>(width) * lines > imaging::kMaxImagePixels)
      return Fail(saneError("изображение слишком велико", SANE_STATUS_NO_MEM));

    const bool gray = p.format == SANE_FRAME_GRAY;
    if (first) {
      img = imaging::Image::New(width, lines, gray ? imaging::PixelFormat::Gray8 : imaging::PixelFormat::RGBA8);
      if (!gray) std::memset(img.Pix.data(), 255, img.Pix.size());
    }
    const int h2 = std::min(lines, img.Height), w2 = std::min(width, img.Width);
    for (int y = 0; y < h2; ++y) {
      const uint8_t* src = raw.data() + bpl * static_cast<size_t>(y);
      uint8_t* dst = img.Row(y);
      for (int x = 0; x < w2; ++x) {
        const size_t ux = static_cast<size_t>(x);
        switch (p.format) {
          case SANE_FRAME_GRAY: {
            uint8_t v = sample(src, ux, p.depth);
            dst[ux] = p.depth == 1 ? static_cast<uint8_t>(255 - v) : v;  // 1-bit: a set bit is black
            break;
          }
          case SANE_FRAME_RGB:
            for (size_t c = 0; c < 3; ++c) dst[ux * 4 + c] = sample(src, ux * 3 + c, p.depth);
            break;
          case SANE_FRAME_RED: dst[ux * 4 + 0] = sample(src, ux, p.depth); break;
          case SANE_FRAME_GREEN: dst[ux * 4 + 1] = sample(src, ux, p.depth); break;
          case SANE_FRAME_BLUE: dst[ux * 4 + 2] = sample(src, ux, p.depth); break;
          default: return Fail(saneError("неподдерживаемый формат изображения", SANE_STATUS_UNSUPPORTED));
        }
      }
    }
    first = false;
    if (p.last_frame) break;
    if (SANE_Status st = sane_start(h); st != SANE_STATUS_GOOD) return Fail(saneError("ошибка сканирования", st));
  }
  return img;
}

}  // namespace
}  // namespace local

std::vector<model::ScannerInfo> DiscoverLocalWIAScanners(const Context& ctx, activity::Logger* log) {
  Context limited = ctx.WithTimeout(local::kDiscoveryLimit);
  std::vector<local::wiaDevEntry> entries;
  for (const auto& d : local::listDevices(limited, local::kDiscoveryLimit))
    entries.push_back({d.Name, local::saneDisplayName(d), d.Vendor});
  return local::localScannerRecords(entries, static_cast<int64_t>(std::time(nullptr)), log);
}

model::ScanOutcome ScanWIA(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log) {
  using namespace local;
  model::ScanSettings s = settings;
  s.Normalize();
  if (TrimSpace(scanner.WIADeviceID).empty()) return {0, Error("не указан WIADeviceID")};
  cb.Status(s.Source == "platen" ? "Сканирование с планшета (SANE)..." : "Сканирование из АПД (SANE)...");
  if (ctx.Done()) return {0, canceledError()};

  auto dev = saneDevice::Open(scanner.WIADeviceID);
  if (!dev && !IsDeviceStateError(dev.error())) {
    // USB device names carry bus numbers that change on replugging: the one
    // device of the same make and model is the same scanner.
    std::string other = pickSANEDevice(listDevices(ctx, kDiscoveryLimit), scanner);
    if (other.empty() || other == scanner.WIADeviceID) return {0, dev.error()};
    activity::Info(log, kLogTag, "Устройство SANE {} не найдено, используется {} (та же модель)",
                   scanner.WIADeviceID, other);
    dev = saneDevice::Open(other);
  }
  if (!dev) return {0, dev.error()};
  saneDevice& d = **dev;
  if (auto r = configure(d, s, log); !r) return {0, r.error()};

  const bool adf = s.Source != "platen";
  const int64_t maxPages = adf ? (s.MaxPages > 0 ? s.MaxPages : 100) : 1;
  int64_t count = 0;
  cancelWatcher watcher(ctx, d.Handle());
  while (count < maxPages) {
    if (ctx.Done()) return {count, canceledError()};
    SANE_Status st = sane_start(d.Handle());
    if (ctx.Done() || st == SANE_STATUS_CANCELLED) return {count, canceledError()};
    if (st == SANE_STATUS_NO_DOCS) {
      if (count == 0) return {0, NewDeviceStateError(saneError("в автоподатчике нет бумаги", st).Text())};
      break;  // the feeder ran empty
    }
    if (st != SANE_STATUS_GOOD) {
      Error e = saneError("ошибка сканирования", st);
      if (st == SANE_STATUS_DEVICE_BUSY || st == SANE_STATUS_JAMMED || st == SANE_STATUS_COVER_OPEN)
        e = NewDeviceStateError(e.Text());
      return {count, e};
    }
    auto img = readPage(ctx, d.Handle());
    if (!img) return {count, img.error()};
    auto jpeg = imaging::EncodeJPEG(*img, 90);
    if (!jpeg) return {count, Wrap("ошибка SANE: кодирование JPEG", jpeg.error())};
    ++count;
    model::ScannedPage p;
    p.Data = std::move(*jpeg);
    p.MimeType = "image/jpeg";
    p.PageNumber = count;
    p.DPI = s.DPI;
    p.UsedProtocol = "wia";
    if (auto r = cb.Page(p); !r) return {count, r.error()};
    if (!adf) break;
  }
  if (count == 0) return {0, Errorf("{} не вернул изображений", localLabel())};
  return {count, std::nullopt};
}

}  // namespace tolvane::protocol

#endif
