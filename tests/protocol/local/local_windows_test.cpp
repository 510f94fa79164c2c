// The Windows runner of the WIA scripts, against a stand-in powershell.exe
// that sits next to this test and is found on the search path.

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/drivers.h"
#include "protocol/local/local.h"

namespace tolvane::protocol {
namespace {

namespace fs = std::filesystem;

std::wstring selfDir() {
  // The call returns the length without the terminator, so the path is built from exactly n
  // characters.
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path().wstring();
}

class WindowsWIA : public ::testing::Test {
 protected:
  void SetUp() override {
    // 32767 characters is the Windows limit for one variable, so a long PATH fits whole and can be
    // restored exactly.
    wchar_t old[32767];
    DWORD n = GetEnvironmentVariableW(L"PATH", old, 32767);
    oldPath_ = std::wstring(old, n);
    SetEnvironmentVariableW(L"PATH", (selfDir() + L";" + oldPath_).c_str());
    // The process id keeps runs going on at the same time from sharing a log.
    log_ = fs::temp_directory_path() / ("tolvane-fake-ps-" + std::to_string(GetCurrentProcessId()) + ".txt");
    SetEnvironmentVariableW(L"FAKE_PS_LOG", log_.wstring().c_str());
    set("FAKE_PS_EXIT", "0");
    set("FAKE_PS_PAGES", "0");
    set("FAKE_PS_DISCOVERY", "[]");
    set("FAKE_PS_SLEEP_MS", "0");
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    std::error_code ec;
    fs::remove(log_, ec);
  }
  static void set(const char* name, const std::string& v) { SetEnvironmentVariableA(name, v.c_str()); }
  std::string script() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  struct Run {
    model::ScanOutcome out;
    std::vector<model::ScannedPage> pages;
  };
  Run scan(const std::string& devId, const char* source) {
    Run r;
    model::ScannerInfo rec;
    rec.WIADeviceID = devId;
    model::ScanSettings s;
    s.Source = source;
    model::ProgressCallbacks cb;
    cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
      r.pages.push_back(p);
      return Ok();
    };
    r.out = ScanWIA(Context::Background(), rec, s, cb, nullptr);
    return r;
  }
  std::wstring oldPath_;
  fs::path log_;
};

TEST_F(WindowsWIA, PagesFromTheScriptsFolder) {
  set("FAKE_PS_PAGES", "3");
  const std::string id = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
  auto r = scan(id, "adf");
  ASSERT_TRUE(r.out.Ok()) << r.out.Err->Text();
  EXPECT_EQ(r.out.Pages, 3);
  ASSERT_EQ(r.pages.size(), 3u);
  EXPECT_EQ(r.pages[0].Data, std::string(200, 'b'));
  EXPECT_EQ(r.pages[2].Data, std::string(200, 'd'));
  std::string sc = script();
  EXPECT_NE(sc.find("$devId = '" + id + "'\n"), std::string::npos) << sc.substr(0, 400);
  EXPECT_NE(sc.find("$useAdf = 1\n"), std::string::npos);
  EXPECT_NE(sc.find("$maxPages = 100\n"), std::string::npos);
  // The temporary folder is gone once the scan has ended.
  size_t p = sc.find("$outDir = '");
  ASSERT_NE(p, std::string::npos);
  // The searched prefix is 11 characters long, so p + 11 is the first character of the path, which
  // runs up to the closing quote at the end of the line.
  std::string dir = sc.substr(p + 11, sc.find("'\n", p + 11) - (p + 11));
  EXPECT_NE(dir.find("tolvane-wia-"), std::string::npos) << dir;
  EXPECT_FALSE(fs::exists(fs::u8path(dir)));
}

TEST_F(WindowsWIA, AwkwardDeviceIdReachesTheScriptIntact) {
  set("FAKE_PS_PAGES", "1");
  // The id has to survive two layers: splitting of the command line, where spaces, double quotes
  // and backslashes matter, and the PowerShell literal. The log is written after the splitting, so
  // it must contain exactly what psQuote produced.
  const std::string id = "dev'x \"y\" \\\\ $env:PATH `n";
  auto r = scan(id, "platen");
  ASSERT_TRUE(r.out.Ok()) << r.out.Err->Text();
  EXPECT_NE(script().find("$devId = " + local::psQuote(id) + "\n"), std::string::npos) << script().substr(0, 300);
}

TEST_F(WindowsWIA, ScriptFailureAndNoPages) {
  set("FAKE_PS_EXIT", "1");
  auto failed = scan("dev", "platen");
  ASSERT_FALSE(failed.out.Ok());
  // The message joins what the script wrote to standard error with its exit status. A script that
  // succeeds but leaves no files is reported differently, as the second half shows.
  EXPECT_EQ(failed.out.Err->Text(), "ошибка Windows WIA: WIA scanner not found (exit status 1)");

  set("FAKE_PS_EXIT", "0");
  auto none = scan("dev", "platen");
  ASSERT_FALSE(none.out.Ok());
  EXPECT_EQ(none.out.Err->Text(), "Windows WIA не вернул изображений");
}

TEST_F(WindowsWIA, CancelEndsThePowerShellProcess) {
  set("FAKE_PS_SLEEP_MS", "60000");
  set("FAKE_PS_PAGES", "1");
  Context ctx = Context::Background().WithCancel();
  // The context is captured by value; cancelling the copy also cancels the one passed to ScanWIA.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  model::ScannerInfo rec;
  rec.WIADeviceID = "dev";
  auto out = ScanWIA(ctx, rec, model::ScanSettings{}, {}, nullptr);
  // The join comes before the first ASSERT, which returns on failure: destroying a thread that is
  // still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(out.Ok());
  EXPECT_TRUE(out.Err->Text().starts_with("ошибка Windows WIA: ")) << out.Err->Text();
  EXPECT_TRUE(IsCanceled(*out.Err));
  EXPECT_EQ(out.Pages, 0);
}

TEST_F(WindowsWIA, Discovery) {
  set("FAKE_PS_DISCOVERY", "{\"id\":\"{6BDD}\\\\0001\",\"name\":\"\",\"manufacturer\":\"HP\"}");
  auto found = DiscoverLocalWIAScanners(Context::Background(), nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].WIADeviceID, "{6BDD}\\0001");
  EXPECT_EQ(found[0].Name, "Windows WIA Сканер");
  EXPECT_EQ(found[0].StatusText, "Готов (Windows WIA)");

  set("FAKE_PS_EXIT", "1");
  // A failing discovery script gives an empty list, not an error.
  EXPECT_TRUE(DiscoverLocalWIAScanners(Context::Background(), nullptr).empty());
}

TEST_F(WindowsWIA, NoPowerShellOnThePath) {
  SetEnvironmentVariableW(L"PATH", (fs::temp_directory_path() / "tolvane-no-such-folder").wstring().c_str());
  auto r = scan("dev", "platen");
  ASSERT_FALSE(r.out.Ok());
  EXPECT_NE(r.out.Err->Text().find("powershell не найден"), std::string::npos) << r.out.Err->Text();
  EXPECT_TRUE(DiscoverLocalWIAScanners(Context::Background(), nullptr).empty());
}

}  // namespace
}  // namespace tolvane::protocol
