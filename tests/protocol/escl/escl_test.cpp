/*
 * Drives the eSCL client, mostly against fake HTTP devices on loopback addresses, and checks both
 * what the client returns and what the device received. The tests go from unit conversions and the
 * settings XML, through capabilities parsing and probing, to whole scans. A scan test first
 * programs the NextDocument answers, then runs the scan to its end on the test's own thread, and
 * only then reads the recorded requests. Once a job exists, its DELETE is expected even after an
 * error or a cancellation. ScanOptions and ProbeOptions shorten the waits where a test would
 * otherwise be slow.
 */
#include <gtest/gtest.h>

#include <thread>

#include "protocol/drivers.h"
#include "protocol/escl/escl.h"
#include "protocol/escl/fake_escl.h"
#include "protocol/xml.h"

namespace tolvane::protocol::escl {
namespace {

using tolvane::testing::FakeESCLDevice;
using tolvane::testing::FakeHTTPServer;
using tolvane::testing::FakeRequest;
using tolvane::testing::FakeResponse;
using tolvane::testing::SampleCapabilities;
using Mode = FakeResponse::Mode;
using namespace std::chrono_literals;

// Normalize runs last so that it sees the caller's values. A test that changes DPI or ColorMode on
// the result afterwards hands the client a value that was not normalized again.
model::ScanSettings settingsOf(std::string source, std::string paper = "a4", int64_t maxPages = 0) {
  model::ScanSettings s;
  s.Source = std::move(source);
  s.PaperSize = std::move(paper);
  s.MaxPages = maxPages;
  s.Normalize();
  return s;
}

TEST(ESCLConversions, RoundHalfUp) {
  struct {
    // Each input goes through all three conversions, whatever unit it would naturally have. For
    // 297 the results are 297 * 1000 / 300 = 990, 297 * 300 / 1000 = 89.1, so 89, and 297 * 300 /
    // 25.4 = 3507.87, so 3508; plain truncation would fail on the last one.
    int64_t in, from300, fromThousandths, fromMM;
  } cases[] = {
      {2550, 8500, 765, 30118},
      {3508, 11693, 1052, 41433},
      {8500, 28333, 2550, 100394},
      {11700, 39000, 3510, 138189},
      {210, 700, 63, 2480},
      {297, 990, 89, 3508},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thousandthsFrom300ths(c.in), c.from300) << c.in;
    EXPECT_EQ(threeHundredthsFromThousandths(c.in), c.fromThousandths) << c.in;
    EXPECT_EQ(threeHundredthsFromMM(c.in), c.fromMM) << c.in;
  }
}

// Region sizes are in 1/300 inch: the paper size is converted first and then cut to the maximum of
// the chosen source. Letter on the platen gives a height of 3295, which is 279 mm, and legal in
// the feeder stops at 4200, which is 14 inches. With "auto" the region is the source's whole
// maximum, so platen and feeder differ, and an unknown paper name falls back to the A4 size.
TEST(ESCLSettings, RegionSourceAndCapping) {
  struct Case {
    const char* source;
    const char* paper;
    const char* width;
    const char* height;
    const char* input;
  } cases[] = {
      {"platen", "a4", "2480", "3508", "Platen"},
      {"platen", "letter", "2550", "3295", "Platen"},
      {"adf", "legal", "2550", "4200", "Feeder"},
      {"platen", "auto", "2550", "3510", "Platen"},
      {"adf", "auto", "2550", "4200", "Feeder"},
      {"platen", "no-such-paper", "2480", "3508", "Platen"},
      {"adf_duplex", "a5", "1748", "2480", "Feeder"},
  };
  model::ScannerInfo rec;  // no maxima: the defaults apply
  for (const auto& c : cases) {
    std::string x = buildESCLSettingsXML(rec, settingsOf(c.source, c.paper));
    EXPECT_EQ(XMLFirst(x, "Width"), c.width) << c.source << " " << c.paper;
    EXPECT_EQ(XMLFirst(x, "Height"), c.height) << c.source << " " << c.paper;
    EXPECT_EQ(XMLFirst(x, "InputSource"), c.input) << c.source;
    // XMLFirst yields an empty string for an absent element, so the simplex rows check that Duplex
    // is left out rather than sent as false.
    EXPECT_EQ(XMLFirst(x, "Duplex"), std::string(c.source) == "adf_duplex" ? "true" : "") << c.source;
  }
  // A device with a smaller platen caps the region.
  rec.MaxPlatenWidth1000 = 8000;
  // The record's maxima are in thousandths of an inch: 8000 * 300 / 1000 = 2400 and 10000 * 300 /
  // 1000 = 3000, both below the A4 size of 2480 by 3508.
  rec.MaxPlatenHeight1000 = 10000;
  std::string x = buildESCLSettingsXML(rec, settingsOf("platen", "a4"));
  EXPECT_EQ(XMLFirst(x, "Width"), "2400");
  EXPECT_EQ(XMLFirst(x, "Height"), "3000");
}

// Compares the document byte for byte, so element order and namespace prefixes are part of what is
// checked. A change in the builder that is equivalent as XML still fails here.
TEST(ESCLSettings, WholeDocumentAndColourModes) {
  model::ScanSettings s = settingsOf("platen", "a4");
  s.DPI = 600;
  s.Brightness = 40;  // never sent over eSCL
  std::string x = buildESCLSettingsXML(model::ScannerInfo{}, s);
  EXPECT_EQ(x,
            R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)"
            "<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent><pwg:ScanRegions><pwg:ScanRegion>"
            "<pwg:Height>3508</pwg:Height><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
            "<pwg:Width>2480</pwg:Width><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion>"
            "</pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
            "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:XResolution>600</scan:XResolution>"
            "<scan:YResolution>600</scan:YResolution></scan:ScanSettings>");
  const std::pair<const char*, const char*> modes[] = {
      {"color", "RGB24"}, {"grayscale", "Grayscale8"}, {"bw", "BlackAndWhite1"}, {"sepia", "RGB24"}};
  for (auto [mode, want] : modes) {
    // Set after Normalize has run, so "sepia" reaches the builder as it is and shows the builder's
    // own fallback to RGB24.
    s.ColorMode = mode;
    EXPECT_EQ(XMLFirst(buildESCLSettingsXML(model::ScannerInfo{}, s), "ColorMode"), want) << mode;
  }
}

TEST(ESCLCapabilities, FillsTheRecord) {
  model::ScannerInfo rec;
  // A name with the address in parentheses gives way to the reported model, while the next test's
  // "Офис 2" is kept.
  rec.Name = "Сканер (10.0.0.5)";
  parseESCLCapabilities(SampleCapabilities(), rec);
  EXPECT_EQ(rec.Model, "HP LaserJet MFP M28w");
  EXPECT_EQ(rec.Name, "HP LaserJet MFP M28w");
  EXPECT_EQ(rec.Serial, "VNC3K12345");
  EXPECT_TRUE(rec.SupportsPlaten);
  EXPECT_TRUE(rec.SupportsADF);
  EXPECT_TRUE(rec.SupportsDuplex);
  // The device reports 1/300 inch and the record holds thousandths: 2550 * 1000 / 300 = 8500, and
  // 3508 becomes 11693.33, stored as 11693.
  EXPECT_EQ(rec.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(rec.MaxPlatenHeight1000, 11693);
  EXPECT_EQ(rec.MaxADFWidth1000, 8500);
  EXPECT_EQ(rec.MaxADFHeight1000, 14000);
  // The sample lists 300, 75, 300, 1200 and 2400. The result is sorted, holds 300 once and leaves
  // out 2400.
  EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{75, 300, 1200}));
}

// Values that are missing or unusable must not overwrite what the record already holds, while the
// model is still updated. MaxWidth 300 would be 1000 thousandths but is not taken over, "abc" is
// no number, and a resolution of 50 is dropped, which leaves the old list of 150 in place.
TEST(ESCLCapabilities, KeepsWhatTheDeviceDoesNotSay) {
  model::ScannerInfo rec;
  rec.Name = "Офис 2";
  rec.Model = "old";
  rec.MaxPlatenWidth1000 = 1234;
  rec.MaxPlatenHeight1000 = 5678;
  rec.SupportedDPIs = {150};
  parseESCLCapabilities(
      "<scan:ScannerCapabilities><pwg:MakeAndModel>New M1</pwg:MakeAndModel><scan:Platen>"
      "<scan:MaxWidth>300</scan:MaxWidth><scan:MaxHeight>abc</scan:MaxHeight></scan:Platen>"
      "<scan:Adf><scan:AdfSimplexInputCaps/></scan:Adf><scan:XResolution>50</scan:XResolution>"
      "</scan:ScannerCapabilities>",
      rec);
  EXPECT_EQ(rec.Model, "New M1");
  EXPECT_EQ(rec.Name, "Офис 2");  // a name of the user's stays
  EXPECT_TRUE(rec.SupportsPlaten);
  EXPECT_EQ(rec.MaxPlatenWidth1000, 1234);
  EXPECT_EQ(rec.MaxPlatenHeight1000, 5678);
  EXPECT_TRUE(rec.SupportsADF);
  // An Adf element with only the simplex capabilities gives a feeder without duplex.
  EXPECT_FALSE(rec.SupportsDuplex);
  EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{150}));

  model::ScannerInfo empty;
  parseESCLCapabilities("\x00\xFF garbage <Platen/>", empty);
  EXPECT_FALSE(empty.SupportsPlaten);
  EXPECT_TRUE(empty.Model.empty());
}

// A hint from the caller moves to the front after its trailing slashes are removed. If it then
// equals one of the standard URLs, that one is not listed a second time, so no address is probed
// twice.
TEST(ESCLProbe, CandidatesInOrderWithoutDuplicates) {
  ProbeOptions o;
  EXPECT_EQ(probeCandidates("10.0.0.5", "", o),
            (std::vector<std::string>{"http://10.0.0.5/eSCL", "http://10.0.0.5:8080/eSCL", "https://10.0.0.5/eSCL"}));
  EXPECT_EQ(probeCandidates("10.0.0.5", "http://10.0.0.5:8080/eSCL//", o),
            (std::vector<std::string>{"http://10.0.0.5:8080/eSCL", "http://10.0.0.5/eSCL", "https://10.0.0.5/eSCL"}));
  EXPECT_EQ(probeCandidates("10.0.0.5", "http://10.0.0.5:9095/scan/", o).front(), "http://10.0.0.5:9095/scan");
}

TEST(ESCLProbe, AcceptsADeviceAndFillsTheRecord) {
  FakeESCLDevice dev("127.0.0.2");
  auto log = activity::NewLogger(50);
  model::ScannerInfo rec;
  rec.IP = "127.0.0.2";
  rec.EnsureDefaults();
  // The extra slash on the hint must be gone from the stored ESCLBaseURL, because later paths are
  // appended to it.
  ASSERT_TRUE(ProbeESCL(Context::Background(), "127.0.0.2", dev.BaseURL() + "/", rec, log.get()));
  EXPECT_TRUE(rec.HasESCL);
  EXPECT_EQ(rec.ESCLBaseURL, dev.BaseURL());
  EXPECT_EQ(rec.Model, "HP LaserJet MFP M28w");
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Обнаружен eSCL: " + dev.BaseURL() + " (model=HP LaserJet MFP M28w)"), std::string::npos);
  EXPECT_EQ(dev.Server().Requests().at(0).Headers.at("user-agent"), "TolvaneHub/1.0");
}

TEST(ESCLProbe, RejectsAnswersThatAreNotCapabilities) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"404", 404, SampleCapabilities()},
      {"html", 200, "<html><title>Printer</title></html>"},
      {"empty", 200, ""},
      {"binary", 200, std::string("\x00\x01\xFF\xFE", 4)},
  };
  for (const auto& c : cases) {
    FakeESCLDevice dev("127.0.0.2");
    dev.CapabilitiesStatus = c.status;
    dev.Capabilities = c.body;
    ProbeOptions o;
    // Makes the standard list contain the fake device's own port, so that the hint and the
    // alternative-port candidate are the same URL.
    o.AltHTTPPort = dev.Server().Port();
    o.Timeout = 2000ms;
    model::ScannerInfo rec;
    auto log = activity::NewLogger(50);
    EXPECT_FALSE(ProbeESCLWithOptions(Context::Background(), "127.0.0.2", dev.BaseURL(), rec, log.get(), o)) << c.what;
    EXPECT_FALSE(rec.HasESCL) << c.what;
    // A rejected candidate leaves no line in the activity log; a line is written only for a device
    // that was found.
    EXPECT_TRUE(log->Lines().empty()) << c.what;
    // The hint equals the second candidate: that URL is asked once.
    EXPECT_EQ(dev.Server().Requests().size(), 1u) << c.what;
  }
}

TEST(ESCLProbe, HangingOrEndlessDeviceEndsAtTheTimeLimit) {
  for (Mode m : {Mode::Hang, Mode::Endless}) {
    FakeHTTPServer srv("127.0.0.2", [m](const FakeRequest&) { return FakeResponse::Of(m); });
    ProbeOptions o;
    o.Timeout = 300ms;
    // There is no hint here, so the alternative port is the only way the probe reaches this
    // server.
    o.AltHTTPPort = srv.Port();
    model::ScannerInfo rec;
    EXPECT_FALSE(ProbeESCLWithOptions(Context::Background(), "127.0.0.2", "", rec, nullptr, o));
  }
}

// Builds a body of more than 8 MiB with a bare '<' inside an attribute and a character reference
// far outside the Unicode range. The resolution 600 comes after all of that, so finding it shows
// that parsing went on to the end, and the many 150 entries must collapse into one.
TEST(ESCLProbe, HugeCapabilitiesDocument) {
  FakeESCLDevice dev("127.0.0.2");
  std::string caps = "<scan:ScannerCapabilities><pwg:MakeAndModel>Big</pwg:MakeAndModel>";
  while (caps.size() < (8u << 20)) caps += "<scan:XResolution>150</scan:XResolution><junk a='<'>&#xFFFFFFFF;</junk>";
  caps += "<scan:XResolution>600</scan:XResolution></scan:ScannerCapabilities>";
  dev.Capabilities = caps;
  model::ScannerInfo rec;
  ASSERT_TRUE(ProbeESCL(Context::Background(), "127.0.0.2", dev.BaseURL(), rec, nullptr));
  EXPECT_EQ(rec.Model, "Big");
  EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{150, 600}));
}

// The context is cancelled before the call, so the probe has to give up without sending a single
// request.
TEST(ESCLProbe, CancelledContextStops) {
  FakeESCLDevice dev("127.0.0.2");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  model::ScannerInfo rec;
  EXPECT_FALSE(ProbeESCL(ctx, "127.0.0.2", dev.BaseURL(), rec, nullptr));
  EXPECT_TRUE(dev.Server().Requests().empty());
}

// A scan against the fake device with quick busy waits.
struct ScanRun {
  // The outcome as returned; its page count is compared with the pages that really arrived through
  // the callback.
  model::ScanOutcome out;
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> status;
};

// Short pauses between busy answers, with an exchange limit generous enough that only tests which
// lower it run into it.
ScanOptions quick() {
  ScanOptions o;
  o.BusyWait = 10ms;
  o.ExchangeTimeout = 5000ms;
  return o;
}

// Runs one scan to its end and collects everything the callbacks report. The callbacks hold
// references to the local run, which works because they are used only while ScanESCLWithOptions is
// running.
ScanRun scan(const FakeESCLDevice& dev, const model::ScanSettings& s, const ScanOptions& o = quick(),
             const Context& ctx = Context::Background(), activity::Logger* log = nullptr) {
  ScanRun run;
  model::ScannerInfo rec;
  rec.IP = "127.0.0.2";
  // The trailing slash is deliberate: the request targets and the log line checked by the tests
  // must come out without a doubled slash.
  rec.ESCLBaseURL = dev.BaseURL() + "/";
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& t) { run.status.push_back(t); };
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    // Pages are copied and accepted, so a scan started through this helper never stops because of
    // its page callback.
    run.pages.push_back(p);
    return Ok();
  };
  run.out = ScanESCLWithOptions(ctx, rec, s, cb, log, o);
  return run;
}

TEST(ESCLScan, PlatenPageWithRelativeLocation) {
  FakeESCLDevice dev("127.0.0.2");
  dev.Script({FakeESCLDevice::Page(5000, "image/jpeg; charset=binary")});
  auto log = activity::NewLogger(50);
  model::ScanSettings s = settingsOf("platen");
  ScanRun run = scan(dev, s, quick(), Context::Background(), log.get());
  // The streamed text is evaluated only when the assertion fails, so Err is not dereferenced on
  // success.
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 1);
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(run.pages[0].Data.size(), 5000u);
  // The parameter after the semicolon in the device's content type is cut off.
  EXPECT_EQ(run.pages[0].MimeType, "image/jpeg");
  EXPECT_EQ(run.pages[0].PageNumber, 1);
  EXPECT_EQ(run.pages[0].DPI, 300);
  EXPECT_EQ(run.pages[0].UsedProtocol, "escl");
  EXPECT_EQ(run.status, (std::vector<std::string>{"Создание задания eSCL...", "Сканирование страницы (eSCL)..."}));

  auto posts = dev.Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Headers.at("content-type"), "text/xml; charset=utf-8");
  // The record used for the scan has no maxima either, so building from an empty ScannerInfo gives
  // the same document.
  EXPECT_EQ(posts[0].Body, buildESCLSettingsXML(model::ScannerInfo{}, s));
  auto gets = dev.Requests("GET");
  // A platen scan asks for one document only and does not send a second request to find out that
  // there are no more pages.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Target, dev.JobPath() + "/NextDocument");
  auto dels = dev.Requests("DELETE");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].Target, dev.JobPath());

  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Старт eSCL: " + dev.BaseURL() + " dpi=300 source=platen color=color"), std::string::npos);
  EXPECT_NE(lines[1].find("Страница #1: 5000 байт (image/jpeg)"), std::string::npos);
}

// For an absolute Location with a trailing slash, NextDocument is appended without doubling the
// slash, while DELETE uses the path exactly as the device gave it. A bare "job-17" is resolved
// below the base URL, which gives /eSCL/job-17 and not a path under ScanJobs.
TEST(ESCLScan, LocationForms) {
  struct Case {
    FakeESCLDevice::LocationStyle style;
    std::string getPath, deletePath;
  } cases[] = {
      {FakeESCLDevice::LocationStyle::Absolute, "/eSCL/ScanJobs/job-17/NextDocument", "/eSCL/ScanJobs/job-17/"},
      {FakeESCLDevice::LocationStyle::Bare, "/eSCL/job-17/NextDocument", "/eSCL/job-17"},
  };
  for (const auto& c : cases) {
    FakeESCLDevice dev("127.0.0.2");
    dev.Location = c.style;
    dev.Script({FakeESCLDevice::Page(300)});
    ScanRun run = scan(dev, settingsOf("platen"));
    EXPECT_TRUE(run.out.Ok());
    ASSERT_EQ(dev.Requests("GET").size(), 1u);
    EXPECT_EQ(dev.Requests("GET")[0].Target, c.getPath);
    ASSERT_EQ(dev.Requests("DELETE").size(), 1u);
    EXPECT_EQ(dev.Requests("DELETE")[0].Target, c.deletePath);
  }
}

// Three busy answers are retried within the same page: four requests in all, and the page that
// finally arrives is still number 1.
TEST(ESCLScan, BusyAnswersThenAPage) {
  FakeESCLDevice dev("127.0.0.2");
  dev.Script({FakeESCLDevice::Status(503), FakeESCLDevice::Status(503), FakeESCLDevice::Status(503),
              FakeESCLDevice::Page(1000)});
  ScanRun run = scan(dev, settingsOf("platen"), ScanOptions{});  // the device-facing one-second waits
  ASSERT_TRUE(run.out.Ok());
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(run.pages[0].PageNumber, 1);
  EXPECT_EQ(dev.NextDocumentCalls(), 4);
}

// How a scan ends depends on the answer and on the pages already received. 404, 204 and 409 end a
// feeder scan with success once a page has arrived; before the first page they are errors, and 409
// keeps its HTTP code in the text. An image of only 50 bytes does not count as a page, whereas 100
// bytes do. The limits show in the calls column: a user limit of 3 makes no fourth request, a
// feeder stops at 100 pages, and 503 is given up after 15 requests.
TEST(ESCLScan, EndsOfTheDocument) {
  using F = FakeESCLDevice;
  struct Case {
    const char* what;
    model::ScanSettings settings;
    std::vector<FakeResponse> script;
    // Sent for every request once the script is used up, so a row with an empty script gets this
    // answer from the start.
    FakeResponse after;
    int64_t pages;
    const char* err;  // "" for success
    int calls;
  } cases[] = {
      {"first 404", settingsOf("adf"), {}, F::Status(404), 0, "eSCL: нет страниц для сканирования", 1},
      {"first 204", settingsOf("platen"), {}, F::Status(204), 0, "eSCL: нет страниц для сканирования", 1},
      {"feeder until 404", settingsOf("adf"), {F::Page(200), F::Page(200), F::Page(200)}, F::Status(404), 3, "", 4},
      {"feeder until 204", settingsOf("adf_duplex"), {F::Page(200), F::Page(200)}, F::Status(204), 2, "", 3},
      {"409 after two pages", settingsOf("adf"), {F::Page(200), F::Page(200)}, F::Status(409), 2, "", 3},
      {"409 before any page", settingsOf("adf"), {}, F::Status(409), 0, "ошибка eSCL NextDocument: HTTP 409", 1},
      {"short platen answer", settingsOf("platen"), {FakeResponse::Text(200, std::string(50, 'x'), "image/jpeg")},
       F::Status(404), 0, "ошибка eSCL NextDocument: HTTP 200", 1},
      {"user page limit", settingsOf("adf", "a4", 3), {}, F::Page(150), 3, "", 3},
      {"feeder at most 100", settingsOf("adf"), {}, F::Page(100), 100, "", 100},
      {"platen takes one", settingsOf("platen"), {F::Page(200), F::Page(200)}, F::Status(404), 1, "", 1},
      {"busy for good", settingsOf("platen"), {}, F::Status(503), 0, "ошибка eSCL NextDocument: HTTP 503", 15},
  };
  for (const auto& c : cases) {
    FakeESCLDevice dev("127.0.0.2");
    dev.Script(c.script);
    dev.After(c.after);
    ScanRun run = scan(dev, c.settings);
    EXPECT_EQ(run.out.Pages, c.pages) << c.what;
    EXPECT_EQ(static_cast<int64_t>(run.pages.size()), c.pages) << c.what;
    if (*c.err)
      EXPECT_EQ(run.out.Err ? run.out.Err->Text() : "", c.err) << c.what;
    else
      EXPECT_TRUE(run.out.Ok()) << c.what << ": " << run.out.Err->Text();
    // None of these failures may be classified as a device state error, not even the endless 503.
    EXPECT_FALSE(run.out.Err && IsDeviceStateError(*run.out.Err)) << c.what;
    EXPECT_EQ(dev.NextDocumentCalls(), c.calls) << c.what;
    // The job is deleted exactly once in every row, including those that end with an error.
    EXPECT_EQ(dev.Requests("DELETE").size(), 1u) << c.what;
  }
}

TEST(ESCLScan, FeederStatusTextsAndPageNumbers) {
  FakeESCLDevice dev("127.0.0.2");
  dev.Script({FakeESCLDevice::Page(200, "IMAGE/PNG"), FakeESCLDevice::Page(200, "text/plain")});
  ScanRun run = scan(dev, settingsOf("adf"));
  ASSERT_TRUE(run.out.Ok());
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0].MimeType, "IMAGE/PNG");  // an image type stays as sent
  // A type that is not an image is replaced by image/jpeg instead of being passed on.
  EXPECT_EQ(run.pages[1].MimeType, "image/jpeg");
  EXPECT_EQ(run.pages[1].PageNumber, 2);
  // The status is announced before the request is sent, so a third text appears although only two
  // pages exist.
  EXPECT_EQ(run.status, (std::vector<std::string>{"Создание задания eSCL...", "Сканирование страницы 1 (АПД / eSCL)...",
                                                  "Сканирование страницы 2 (АПД / eSCL)...",
                                                  "Сканирование страницы 3 (АПД / eSCL)..."}));
}

// The refused rows still carry a Location header, because the fake adds one whatever the status,
// so the client must check the status before it uses the header. A 200 is accepted like a 201 and
// fails only for the missing Location.
TEST(ESCLScan, JobCreationFailures) {
  struct Case {
    const char* what;
    int status;
    FakeESCLDevice::LocationStyle loc;
    const char* err;
  } cases[] = {
      {"refused", 500, FakeESCLDevice::LocationStyle::Relative, "eSCL отклонил ScanJobs (HTTP 500)"},
      {"busy", 503, FakeESCLDevice::LocationStyle::Relative, "eSCL отклонил ScanJobs (HTTP 503)"},
      {"no location", 201, FakeESCLDevice::LocationStyle::None, "eSCL не вернул Location"},
      {"200 is fine but no location", 200, FakeESCLDevice::LocationStyle::None, "eSCL не вернул Location"},
  };
  for (const auto& c : cases) {
    FakeESCLDevice dev("127.0.0.2");
    dev.CreateStatus = c.status;
    dev.Location = c.loc;
    ScanRun run = scan(dev, settingsOf("platen"));
    ASSERT_FALSE(run.out.Ok()) << c.what;
    EXPECT_EQ(run.out.Err->Text(), c.err) << c.what;
    EXPECT_EQ(run.out.Pages, 0);
    EXPECT_TRUE(dev.Requests("DELETE").empty()) << c.what;  // no job, nothing to delete
    EXPECT_EQ(dev.NextDocumentCalls(), 0);
  }
}

TEST(ESCLScan, UnreachableDevice) {
  model::ScannerInfo rec;
  rec.ESCLBaseURL = "http://127.0.0.4:1/eSCL";
  // Also shows that empty callbacks and a null logger are accepted.
  auto out = ScanESCLWithOptions(Context::Background(), rec, settingsOf("platen"), {}, nullptr, quick());
  ASSERT_FALSE(out.Ok());
  // Only the start of the text is compared, as the rest depends on the system's own connection
  // error.
  EXPECT_EQ(out.Err->Text().rfind("ошибка связи eSCL: ", 0), 0u) << out.Err->Text();
}

// With no ESCLBaseURL in the record the client has to build it from the IP alone, which means port
// 80. Binding that port often needs special rights, so the test is skipped where it cannot be
// opened.
TEST(ESCLScan, DefaultBaseURLFromTheAddress) {
  // A pointer, so that construction can fail inside the try block while the device outlives it.
  std::unique_ptr<FakeESCLDevice> dev;
  try {
    dev = std::make_unique<FakeESCLDevice>("127.0.0.61", 80);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 80 on 127.0.0.61 not available: " << e.what();
  }
  dev->Script({FakeESCLDevice::Page(400)});
  model::ScannerInfo rec;
  rec.IP = "127.0.0.61";
  auto out = ScanESCLWithOptions(Context::Background(), rec, settingsOf("platen"), {}, nullptr, quick());
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 1);
}

// The callback's own error text comes back unchanged. The page it refused is still counted, so
// Pages is 2, and no third document is requested, but the job is deleted as usual.
TEST(ESCLScan, PageCallbackFailureStopsWithThatError) {
  FakeESCLDevice dev("127.0.0.2");
  dev.After(FakeESCLDevice::Page(200));
  model::ScannerInfo rec;
  rec.ESCLBaseURL = dev.BaseURL();
  int seen = 0;
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage&) -> Result<void> {
    if (++seen == 2) return Fail("диск заполнен");
    return Ok();
  };
  auto out = ScanESCLWithOptions(Context::Background(), rec, settingsOf("adf"), cb, nullptr, quick());
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "диск заполнен");
  EXPECT_EQ(out.Pages, 2);
  EXPECT_EQ(dev.NextDocumentCalls(), 2);
  EXPECT_EQ(dev.Requests("DELETE").size(), 1u);
}

// A transfer that breaks off must deliver no partial page: the page list stays empty and the count
// is 0, and the job is still deleted.
TEST(ESCLScan, BrokenDeviceAnswers) {
  struct Case {
    const char* what;
    FakeResponse answer;
    const char* prefix;
  } cases[] = {
      {"closes mid-page", FakeResponse::Of(Mode::CloseMidBody), "ошибка NextDocument: "},
      {"closes at once", FakeResponse::Of(Mode::CloseAtOnce), "ошибка NextDocument: "},
      {"hangs", FakeResponse::Of(Mode::Hang), "ошибка NextDocument: "},
      {"endless page", FakeResponse::Of(Mode::Endless), "ошибка NextDocument: "},
      {"garbage", FakeResponse::Of(Mode::Raw), "ошибка NextDocument: "},
  };
  // Of takes only the mode, so the raw bytes are filled in afterwards. The index is that of the
  // "garbage" row and must follow it if rows are added or moved.
  cases[4].answer.Body = "NOT HTTP AT ALL\x01\x02\r\n\r\n";
  for (const auto& c : cases) {
    FakeESCLDevice dev("127.0.0.2");
    dev.After(c.answer);
    ScanOptions o = quick();
    // Keeps the hanging and the endless answer from holding up the test for long.
    o.ExchangeTimeout = 500ms;
    ScanRun run = scan(dev, settingsOf("adf"), o);
    ASSERT_FALSE(run.out.Ok()) << c.what;
    EXPECT_EQ(run.out.Err->Text().rfind(c.prefix, 0), 0u) << c.what << ": " << run.out.Err->Text();
    EXPECT_EQ(run.out.Pages, 0) << c.what;
    EXPECT_TRUE(run.pages.empty()) << c.what;
    EXPECT_EQ(dev.Requests("DELETE").size(), 1u) << c.what;
  }
}

TEST(ESCLScan, CancelWhileWaitingAfterBusyStillDeletes) {
  FakeESCLDevice dev("127.0.0.2");
  dev.After(FakeESCLDevice::Status(503));
  Context ctx = Context::Background().WithCancel();
  // Cancels only after the first NextDocument request has been seen, so that the cancellation
  // falls into the wait after the 503 and not into job creation.
  std::thread canceller([&] {
    dev.Server().WaitForRequest("GET", dev.JobPath() + "/NextDocument", 5s);
    ctx.Cancel();
  });
  ScanRun run = scan(dev, settingsOf("platen"), ScanOptions{}, ctx);
  // Joined before the first ASSERT, since a failing ASSERT returns from the function and
  // destroying a thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(run.out.Ok());
  EXPECT_EQ(run.out.Err->Text(), "сканирование отменено");
  EXPECT_EQ(dev.NextDocumentCalls(), 1);  // cancelled during the first one-second wait
  // The DELETE arrives although the scan's context is already cancelled, so deletion must not
  // depend on that context.
  ASSERT_EQ(dev.Requests("DELETE").size(), 1u);
  EXPECT_EQ(dev.Requests("DELETE")[0].Target, dev.JobPath());
}

TEST(ESCLScan, CancelDuringAHangingTransferStillDeletes) {
  FakeESCLDevice dev("127.0.0.2");
  dev.Script({FakeESCLDevice::Page(200)});
  dev.After(FakeResponse::Of(Mode::Hang));
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // The second page's transfer hangs; cancel it.
    for (int i = 0; i < 500 && dev.NextDocumentCalls() < 2; ++i) std::this_thread::sleep_for(10ms);
    // Reached after at most 500 * 10 ms = 5 s even if the second request never comes, so the test
    // cannot wait here forever.
    ctx.Cancel();
  });
  ScanRun run = scan(dev, settingsOf("adf"), ScanOptions{}, ctx);
  canceller.join();
  ASSERT_FALSE(run.out.Ok());
  EXPECT_EQ(run.out.Err->Text(), "сканирование отменено");
  // The page received before the cancellation stays in the count.
  EXPECT_EQ(run.out.Pages, 1);
  EXPECT_EQ(dev.Requests("DELETE").size(), 1u);
}

// The outcome stays Ok although the DELETE gets no answer: a failed deletion does not spoil a scan
// whose page has arrived.
TEST(ESCLScan, DeletionHasItsOwnDeadline) {
  // A device that hangs on DELETE: the scan still returns once the deletion limit passes.
  FakeESCLDevice inner("127.0.0.3");
  // A plain server with its own handler is used because FakeESCLDevice answers every DELETE with
  // 200.
  FakeHTTPServer dev("127.0.0.2", [&](const FakeRequest& q) {
    if (q.Method == "DELETE") return FakeResponse::Of(Mode::Hang);
    if (q.Method == "POST") {
      FakeResponse r = FakeESCLDevice::Status(201);
      r.Headers.emplace_back("Location", "/eSCL/ScanJobs/1");
      return r;
    }
    return FakeESCLDevice::Page(200);
  });
  model::ScannerInfo rec;
  rec.ESCLBaseURL = dev.URL() + "/eSCL";
  ScanOptions o = quick();
  o.DeleteTimeout = 200ms;
  auto out = ScanESCLWithOptions(Context::Background(), rec, settingsOf("platen"), {}, nullptr, o);
  EXPECT_TRUE(out.Ok());
  EXPECT_TRUE(dev.WaitForRequest("DELETE", "/eSCL/ScanJobs/1", 1s));
}

}  // namespace
}  // namespace tolvane::protocol::escl
