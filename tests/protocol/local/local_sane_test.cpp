// Local scanning through SANE against SANE's own "test" backend, enabled by
// a configuration folder of this test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "imaging/image.h"
#include "protocol/drivers.h"
#include "protocol/local/local.h"

namespace tolvane::protocol {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SANE reads its configuration once per process, so the folder is set up
// before any test runs. Each read of the test device returns at most 64 KiB
// and takes 10 ms, which makes a large page slow enough to cancel.
class SaneConfig : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tolvane-sane-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "dll.conf") << "test\n";
    std::ofstream(dir_ / "test.conf") << "number_of_devices 1\n"
                                         "geometry_max 300\n"
                                         "read-limit true\n"
                                         "read-limit-size 65536\n"
                                         "read-delay true\n"
                                         "read-delay-duration 10000\n";
    ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new SaneConfig);

model::ScannerInfo testDevice() {
  auto found = DiscoverLocalWIAScanners(Context::Background(), nullptr);
  for (auto& r : found)
    if (r.WIADeviceID == "test:0") return r;
  ADD_FAILURE() << "test:0 not discovered";
  return {};
}

struct ScanRun {
  model::ScanOutcome out;
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> status;
  activity::Logger log{100};
};

void scan(ScanRun& run, const model::ScannerInfo& rec, const char* source, const char* color, int64_t maxPages,
          int64_t dpi = 100, Context ctx = Context::Background()) {
  model::ScanSettings s;
  s.Source = source;
  s.ColorMode = color;
  s.MaxPages = maxPages;
  s.DPI = dpi;
  s.PaperSize = "a4";
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    run.pages.push_back(p);
    return Ok();
  };
  cb.OnStatus = [&](const std::string& st) { run.status.push_back(st); };
  run.out = ScanWIA(ctx, rec, s, cb, &run.log);
}

TEST(SaneLocal, DiscoversTheTestDevice) {
  activity::Logger log(10);
  auto found = DiscoverLocalWIAScanners(Context::Background(), &log);
  ASSERT_EQ(found.size(), 1u);
  const auto& r = found[0];
  EXPECT_EQ(r.WIADeviceID, "test:0");
  EXPECT_EQ(r.Name, "Noname frontend-tester");
  EXPECT_EQ(r.Model, "Noname frontend-tester");
  EXPECT_EQ(r.Manufacturer, "Noname");
  EXPECT_EQ(r.IP, "USB / Локальный");
  EXPECT_TRUE(r.HasWIA && r.Online && r.SupportsPlaten && r.SupportsADF);
  EXPECT_EQ(r.PreferredProtocol, "wia");
  EXPECT_EQ(r.StatusText, "Готов (SANE)");
  EXPECT_EQ(r.DiscoverySource, "SANE (USB/Локальный)");
  EXPECT_TRUE(r.ID.starts_with("wia_")) << r.ID;
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find("Обнаружен локальный SANE сканер: Noname frontend-tester (test:0)"),
            std::string::npos);
}

TEST(SaneLocal, FlatbedPage) {
  struct Case {
    const char* color;
    imaging::PixelFormat want;
  } cases[] = {{"grayscale", imaging::PixelFormat::Gray8}, {"color", imaging::PixelFormat::RGBA8}};
  auto rec = testDevice();
  for (auto c : cases) {
    ScanRun run;
    scan(run, rec, "platen", c.color, 10);  // a flatbed job gives one page whatever the limit
    ASSERT_TRUE(run.out.Ok()) << c.color << ": " << run.out.Err->Text();
    EXPECT_EQ(run.out.Pages, 1) << c.color;
    ASSERT_EQ(run.pages.size(), 1u) << c.color;
    const auto& p = run.pages[0];
    EXPECT_EQ(p.MimeType, "image/jpeg");
    EXPECT_EQ(p.PageNumber, 1);
    EXPECT_EQ(p.DPI, 100);
    EXPECT_EQ(p.UsedProtocol, "wia");
    auto img = imaging::DecodeJPEG(p.Data);
    ASSERT_TRUE(img) << img.error().Text();
    // A4 at 100 dpi: 827 × 1169, give or take the backend's rounding.
    EXPECT_NEAR(img->Width, 827, 2) << c.color;
    EXPECT_NEAR(img->Height, 1169, 2) << c.color;
    EXPECT_EQ(img->Format, c.want) << c.color;
    EXPECT_EQ(run.status, std::vector<std::string>{"Сканирование с планшета (SANE)..."});
  }
}

TEST(SaneLocal, ThreePageFeederRun) {
  ScanRun run;
  scan(run, testDevice(), "adf", "grayscale", 3, 75);
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 3);
  ASSERT_EQ(run.pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run.pages[i].PageNumber, i + 1);
    EXPECT_TRUE(imaging::DecodeJPEG(run.pages[i].Data).has_value());
  }
  EXPECT_EQ(run.status, std::vector<std::string>{"Сканирование из АПД (SANE)..."});
}

TEST(SaneLocal, FeederRunsEmpty) {
  // The test feeder holds ten sheets; a job without a page limit takes them
  // all and ends normally.
  auto rec = testDevice();
  ScanRun run;
  scan(run, rec, "adf_duplex", "grayscale", 0, 75);
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 10);
  EXPECT_EQ(run.pages.size(), 10u);
}

TEST(SaneLocal, Cancel) {
  // 300 dpi colour A4 is about 26 MB: minutes at 64 KiB per 10 ms, so only
  // the cancellation ends the job early.
  auto rec = testDevice();
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(500ms);
    ctx.Cancel();
  });
  ScanRun run;
  scan(run, rec, "platen", "color", 1, 300, ctx);
  canceller.join();
  ASSERT_FALSE(run.out.Ok());
  EXPECT_EQ(run.out.Err->Text(), "сканирование отменено");
  EXPECT_TRUE(IsCanceled(*run.out.Err));
  EXPECT_EQ(run.out.Pages, 0);
  EXPECT_TRUE(run.pages.empty());
}

TEST(SaneLocal, ReplugFallbackAndMissingDevice) {
  auto rec = testDevice();
  rec.WIADeviceID = "test:7";  // as if the bus numbers had changed
  ScanRun run;
  scan(run, rec, "platen", "grayscale", 1, 75);
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 1);
  bool logged = false;
  for (const auto& l : run.log.Lines()) logged |= l.find("test:7") != std::string::npos && l.find("test:0") != std::string::npos;
  EXPECT_TRUE(logged);

  rec.Model = rec.Name = "Other Model";
  ScanRun gone;
  scan(gone, rec, "platen", "grayscale", 1, 75);
  ASSERT_FALSE(gone.out.Ok());
  EXPECT_TRUE(gone.out.Err->Text().starts_with("ошибка SANE: сканер не найден (")) << gone.out.Err->Text();

  model::ScannerInfo none;
  ScanRun noid;
  scan(noid, none, "platen", "color", 1);
  ASSERT_FALSE(noid.out.Ok());
  EXPECT_EQ(noid.out.Err->Text(), "не указан WIADeviceID");
}

}  // namespace
}  // namespace tolvane::protocol
