/*
 * Drives a Manager through its three public jobs: choosing a protocol order, scanning with
 * fallback, and probing an address. Most tests replace the Drivers or Probes entries with lambdas,
 * so the outcome depends on the Manager's own decisions, which are then read back from the result,
 * the status callbacks and the log lines. Scripted does this for scans and ProbeRig for probes,
 * the latter adding a fake web server as the source of page titles. A few tests leave the eSCL
 * entry as NewManager set it and run it against FakeESCLDevice. The fakes listen on loopback
 * addresses, so the address being probed has to match the one the fake was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "protocol/escl/fake_escl.h"
#include "protocol/manager.h"

namespace tolvane::protocol {
namespace {

using tolvane::testing::FakeESCLDevice;
using tolvane::testing::FakeHTTPServer;
using tolvane::testing::FakeRequest;
using tolvane::testing::FakeResponse;
using namespace std::chrono_literals;

// Only Protocol is set here. Source keeps its default, and the check inside Scripted::set relies
// on Scan having turned it into "platen" before a driver sees it.
model::ScanSettings autoSettings(std::string protocol = "auto") {
  model::ScanSettings s;
  s.Protocol = std::move(protocol);
  return s;
}

// The port decides which of two protocols leads: 9100 or 1234 puts brother_native ahead of wsd,
// while 54921 or 0 leaves wsd in front. A protocol without its flag is left out, unless no flag is
// set at all; then a concrete preference is used alone, and without one all three are listed.
TEST(ProtocolOrder, FromCapabilitiesPortAndPreference) {
  struct Case {
    const char* what;
    bool wia, wsd, native, escl;
    int64_t port;
    const char* preferred;
    // This is the protocol from the scan settings, while `preferred` belongs to the scanner. An
    // explicit setting beats both flags and preference: with all four flags on and "wsd"
    // preferred, "escl" still gives a list of one.
    const char* protocol;
    std::vector<std::string> want;
  } cases[] = {
      {"wia wsd escl", true, true, false, true, 54921, "", "auto", {"wia", "wsd", "escl"}},
      {"custom port first", false, true, true, false, 9100, "", "auto", {"brother_native", "wsd"}},
      {"default port after wsd", false, true, true, false, 54921, "", "auto", {"wsd", "brother_native"}},
      {"port 0 is the default", false, true, true, true, 0, "", "auto", {"wsd", "brother_native", "escl"}},
      {"no flags, preferred escl", false, false, false, false, 54921, "escl", "auto", {"escl"}},
      {"no flags, no preference", false, false, false, false, 54921, "", "auto", {"wsd", "brother_native", "escl"}},
      {"no flags, auto, custom port", false, false, false, false, 1234, "auto", "auto",
       {"brother_native", "wsd", "escl"}},
      {"explicit protocol", true, true, true, true, 54921, "wsd", "escl", {"escl"}},
      {"explicit unknown", false, false, false, false, 54921, "", "ftp", {"ftp"}},
  };
  for (const auto& c : cases) {
    model::ScannerInfo s;
    s.HasWIA = c.wia;
    s.HasWSD = c.wsd;
    s.HasNative54921 = c.native;
    s.HasESCL = c.escl;
    s.NativePort = c.port;
    s.PreferredProtocol = c.preferred;
    // ProtocolOrder does not check names. "ftp" comes back as a list of one, and it is Scan that
    // refuses it, as SimpleFailures shows.
    EXPECT_EQ(Manager::ProtocolOrder(s, autoSettings(c.protocol)), c.want) << c.what;
  }
}

// A manager whose drivers are scripted: each records its call and runs a behaviour.
struct Scripted {
  // Must stay above `m`: members are initialised in declaration order, and NewManager takes this
  // logger.
  std::shared_ptr<activity::Logger> log = activity::NewLogger(100);
  std::shared_ptr<Manager> m = NewManager(log);
  // Names in the order the drivers were entered, so a test can tell both which ones ran and in
  // what sequence.
  std::vector<std::string> calls;
  // Replaces one entry and leaves the others as NewManager made them. The stored lambda holds
  // `this`, so a Scripted must stay where it is and outlive any scan through `m`.
  void set(const std::string& name, std::function<model::ScanOutcome(const model::ProgressCallbacks&)> fn) {
    m->Drivers[name] = [this, name, fn](const Context&, const model::ScannerInfo&, const model::ScanSettings& s,
                                        const model::ProgressCallbacks& cb, activity::Logger*) {
      // Recorded before the behaviour runs, so an attempt that fails still counts as a call.
      calls.push_back(name);
      EXPECT_EQ(s.Source, "platen");  // the driver gets normalised settings
      return fn(cb);
    };
  }
};

// Zero pages plus an error is the one shape of outcome after which Scan may try the next protocol.
model::ScanOutcome failWith(Error e) { return {0, std::move(e)}; }
// Delivers one page and then ends with `e`, where nullopt means success. It reports one page even
// when the callback refuses it, and the callback's error then replaces `e`.
model::ScanOutcome onePageThen(const model::ProgressCallbacks& cb, std::optional<Error> e) {
  model::ScannedPage p;
  p.Data = "page";
  p.PageNumber = 1;
  // Goes through cb.Page and not cb.OnPage, because several tests pass callbacks with no OnPage
  // set; the page is then dropped and the call still succeeds.
  auto r = cb.Page(p);
  if (!r) return {1, r.error()};
  return {1, std::move(e)};
}

// With both flags set the order is wsd, escl. The first fails before any page, so the second runs
// and its result becomes the result of the whole scan.
TEST(ManagerScan, FallsBackAfterAFailureWithoutPages) {
  Scripted t;
  t.set("wsd", [](auto&) { return failWith(Error("ошибка связи WSD: connection refused")); });
  t.set("escl", [](auto& cb) { return onePageThen(cb, std::nullopt); });
  model::ScannerInfo s;
  s.HasWSD = s.HasESCL = true;
  std::vector<std::string> status;
  int pages = 0;
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& x) { status.push_back(x); };
  cb.OnPage = [&](const model::ScannedPage&) -> Result<void> {
    ++pages;
    return Ok();
  };
  auto out = t.m->Scan(Context::Background(), &s, autoSettings(), cb);
  ASSERT_TRUE(out.Ok());
  EXPECT_EQ(out.Pages, 1);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"wsd", "escl"}));
  // Only the switch is announced by the Manager; the first attempt adds no status of its own. The
  // scripted drivers send none, so the list must match exactly.
  EXPECT_EQ(status, (std::vector<std::string>{"Переключение на протокол escl..."}));
  auto lines = t.log->Lines();
  // One switch gives one log line. The assertion guards the indexing below it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("SCAN"), std::string::npos);
  EXPECT_NE(lines[0].find("Протокол wsd не сработал (ошибка связи WSD: connection refused), пробуем escl..."),
            std::string::npos);
}

// Three failures that must end the scan at once. The escl driver is scripted to succeed, so a
// wrong switch would show up as a successful outcome and a second name in `calls`.
TEST(ManagerScan, NoFallbackCases) {
  struct Case {
    const char* what;
    std::function<model::ScanOutcome(const model::ProgressCallbacks&)> first;
    // Pages the failed attempt had already delivered. In the first row this is 1, and starting
    // again on escl would hand the caller page 1 a second time.
    int64_t pages;
    const char* err;
  } cases[] = {
      {"page then failure", [](auto& cb) { return onePageThen(cb, Error("обрыв WSD")); }, 1, "обрыв WSD"},
      {"device state", [](auto&) { return failWith(NewDeviceStateError("Сканер занят")); }, 0, "Сканер занят"},
      {"wrapped device state", [](auto&) { return failWith(Wrap("WSD", NewDeviceStateError("Нет бумаги"))); }, 0,
       "WSD: Нет бумаги"},
  };
  for (const auto& c : cases) {
    Scripted t;
    t.set("wsd", c.first);
    t.set("escl", [](auto& cb) { return onePageThen(cb, std::nullopt); });
    model::ScannerInfo s;
    s.HasWSD = s.HasESCL = true;
    auto out = t.m->Scan(Context::Background(), &s, autoSettings(), {});
    EXPECT_EQ(out.Pages, c.pages) << c.what;
    ASSERT_FALSE(out.Ok()) << c.what;
    // The text must arrive unchanged. The third row also shows that a device state is still
    // recognised inside Wrap, which puts "WSD: " in front of the message.
    EXPECT_EQ(out.Err->Text(), c.err) << c.what;
    EXPECT_EQ(t.calls, (std::vector<std::string>{"wsd"})) << c.what;
    // The warning belongs to a switch, so a scan that ends at its first protocol logs nothing
    // here.
    EXPECT_TRUE(t.log->Lines().empty()) << c.what;
  }
}

// When the list runs out, the caller gets the error of the last attempt. The earlier ones, "wsd
// down" and "native down", do not appear in the outcome.
TEST(ManagerScan, LastErrorWhenEveryProtocolFails) {
  Scripted t;
  t.set("wsd", [](auto&) { return failWith(Error("wsd down")); });
  t.set("brother_native", [](auto&) { return failWith(Error("native down")); });
  t.set("escl", [](auto&) { return failWith(Error("escl down")); });
  model::ScannerInfo s;  // no flags, no preference: wsd, brother_native, escl
  auto out = t.m->Scan(Context::Background(), &s, autoSettings(), {});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "escl down");
  EXPECT_EQ(out.Pages, 0);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"wsd", "brother_native", "escl"}));
  EXPECT_EQ(t.log->Lines().size(), 2u);  // a warning before each switch
}

// The three steps share one Scripted, so the empty `calls` at the end covers them all: none of
// these failures may reach a driver.
TEST(ManagerScan, SimpleFailures) {
  Scripted t;
  auto out = t.m->Scan(Context::Background(), nullptr, autoSettings(), {});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканер не выбран");

  model::ScannerInfo s;
  // The list holds just "ftp", which has no driver and nothing after it to fall back to, so the
  // lookup failure itself is returned.
  out = t.m->Scan(Context::Background(), &s, autoSettings("ftp"), {});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "неизвестный протокол: ftp");

  Context done = Context::Background().WithCancel();
  done.Cancel();
  // This driver would succeed if it were called, so the error below can only come from a check of
  // the context made before the first attempt.
  t.set("escl", [](auto& cb) { return onePageThen(cb, std::nullopt); });
  out = t.m->Scan(done, &s, autoSettings("escl"), {});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_TRUE(t.calls.empty());
}

// A name without a driver counts as a failed attempt with no pages. With another protocol left in
// the list the scan goes on, unlike the lone "ftp" in SimpleFailures.
TEST(ManagerScan, UnknownNameInTheListFallsThrough) {
  Scripted t;
  t.set("escl", [](auto& cb) { return onePageThen(cb, std::nullopt); });
  // The scanner still claims WSD, so "wsd" stays first in the order while its driver is gone.
  t.m->Drivers.erase("wsd");
  model::ScannerInfo s;
  s.HasWSD = s.HasESCL = true;
  std::vector<std::string> status;
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& x) { status.push_back(x); };
  auto out = t.m->Scan(Context::Background(), &s, autoSettings(), cb);  // no OnPage: the page is dropped
  ASSERT_TRUE(out.Ok());
  EXPECT_EQ(out.Pages, 1);
  EXPECT_EQ(status, (std::vector<std::string>{"Переключение на протокол escl..."}));
  // at() throws on an empty log, which fails the test cleanly where operator[] would be undefined
  // behaviour.
  EXPECT_NE(t.log->Lines().at(0).find("(неизвестный протокол: wsd)"), std::string::npos);
}

// The first attempt ends with no pages and escl is ready to succeed, which would normally mean a
// switch. The cancelled context has to prevent it.
TEST(ManagerScan, CancelledAttemptDoesNotFallBack) {
  Scripted t;
  Context ctx = Context::Background().WithCancel();
  // The driver cancels the context from inside its own call, so the scan passes the check before
  // the first attempt and finds the cancel only when that attempt returns.
  t.set("wsd", [&](auto&) {
    ctx.Cancel();
    return failWith(Error("сканирование отменено", ErrorKind::Canceled));
  });
  t.set("escl", [](auto& cb) { return onePageThen(cb, std::nullopt); });
  model::ScannerInfo s;
  s.HasWSD = s.HasESCL = true;
  auto out = t.m->Scan(ctx, &s, autoSettings(), {});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(t.calls, (std::vector<std::string>{"wsd"}));
}

// A scan through the real eSCL driver against the fake device.
TEST(ManagerScan, AutoScanThroughESCLLandsPages) {
  // No driver is replaced in this test, so the pages travel over real HTTP from the fake device to
  // OnPage.
  FakeESCLDevice dev("127.0.0.2");
  // The two pages differ in size so that their order can be checked: the first one received must
  // hold 3000 bytes.
  dev.Script({FakeESCLDevice::Page(3000), FakeESCLDevice::Page(4000)});
  auto m = NewManager(activity::NewLogger(100));
  model::ScannerInfo s;
  s.IP = "127.0.0.2";
  s.HasESCL = true;
  s.ESCLBaseURL = dev.BaseURL();
  model::ScanSettings settings = autoSettings();
  // The feeder is the source because the test expects more than one page from the job.
  settings.Source = "adf";
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> status;
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& x) { status.push_back(x); };
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    pages.push_back(p);
    return Ok();
  };
  auto out = m->Scan(Context::Background(), &s, settings, cb);
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 2);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Data.size(), 3000u);
  // Page numbers start at 1, so the second element carries 2.
  EXPECT_EQ(pages[1].PageNumber, 2);
  EXPECT_EQ(pages[1].UsedProtocol, "escl");
  // Only the first status is pinned down; later ones may change without breaking this test.
  EXPECT_EQ(status.front(), "Создание задания eSCL...");
  // The job is deleted exactly once, even though the scan ended well.
  EXPECT_EQ(dev.Requests("DELETE").size(), 1u);
}

TEST(ManagerScan, CancelledESCLScanEndsAndDeletesTheJob) {
  FakeESCLDevice dev("127.0.0.2");
  dev.After(FakeResponse::Of(FakeResponse::Mode::Hang));  // the device never delivers
  // A null logger is accepted, and the scan must run without one.
  auto m = NewManager(nullptr);
  model::ScannerInfo s;
  s.HasESCL = true;
  s.ESCLBaseURL = dev.BaseURL();
  Context ctx = Context::Background().WithCancel();
  // Waits until the driver has asked for the page, so the cancel hits a transfer in progress and
  // not the check before the scan. If the request never comes, the wait ends after 5 s and cancels
  // anyway, so the join below cannot block for good.
  std::thread canceller([&] {
    dev.Server().WaitForRequest("GET", dev.JobPath() + "/NextDocument", 5s);
    ctx.Cancel();
  });
  auto out = m->Scan(ctx, &s, autoSettings(), {});
  // Joined before the first ASSERT: that macro returns on failure, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  // The delete request reaches the device although the caller's context is already cancelled.
  EXPECT_EQ(dev.Requests("DELETE").size(), 1u);
}

// Probes replaced by scripted ones; the title comes from a fake web page.
struct ProbeRig {
  std::shared_ptr<activity::Logger> log = activity::NewLogger(100);
  std::shared_ptr<Manager> m = NewManager(log);
  std::unique_ptr<FakeHTTPServer> web;
  // An empty title makes each page answer 404. Otherwise the status page is missing and the root
  // page has the title, so the Manager must go on to its second choice. The title is captured by
  // value because the server's threads use it after the constructor returns.
  explicit ProbeRig(std::string title) {
    web = std::make_unique<FakeHTTPServer>("127.0.0.5", [title](const FakeRequest& q) {
      if (title.empty()) return FakeResponse::Text(404, "", "");
      if (q.Target == "/general/status.html") return FakeResponse::Text(404, "", "");
      // The blanks around the title are deliberate: tests expect it back trimmed.
      return FakeResponse::Text(200, "<html><head><title> " + title + " </title></head></html>", "text/html");
    });
    m->WebTitlePort = web->Port();
    // All three probes say no by default, so a test overrides only those it needs. The generic
    // parameter pack lets the same lambda body fit probes with different signatures.
    m->Probes.WSD = [](auto&&...) { return false; };
    m->Probes.Native = [](auto&&...) { return false; };
    m->Probes.ESCL = [](auto&&...) { return false; };
  }
};

// Follows one answering probe into the merged record. Its model beats the web title "Brother MFC
// Web", and its limits and resolutions are taken over as they are.
TEST(ManagerProbe, OnlyESCLAnswersWithATitle) {
  ProbeRig rig("Brother MFC Web");
  rig.m->Probes.ESCL = [](const Context&, const std::string& ip, const std::string& hint, model::ScannerInfo& rec,
                          activity::Logger*) {
    EXPECT_EQ(hint, "http://hint/eSCL");
    rec.ESCLBaseURL = "http://" + ip + "/eSCL";
    rec.Model = "Brother MFC-L2700DW";
    rec.Name = "Brother MFC-L2700DW";
    rec.SupportsADF = false;
    rec.MaxPlatenWidth1000 = 8500;
    rec.MaxPlatenHeight1000 = 11693;
    rec.SupportedDPIs = {75, 300};
    return true;
  };
  // The last two strings are the WSD and eSCL hints; each must reach its own probe unchanged. Port
  // 0 stands for the default and appears as 54921 in both the record and the log.
  auto r = rig.m->ProbeIPWithPort(Context::Background().WithTimeout(8s), " 127.0.0.5 ", "", "http://hint/eSCL", 0);
  EXPECT_EQ(r.IP, "127.0.0.5");
  EXPECT_TRUE(r.HasESCL);
  EXPECT_FALSE(r.HasWSD);
  EXPECT_EQ(r.ESCLBaseURL, "http://127.0.0.5/eSCL");
  EXPECT_EQ(r.Model, "Brother MFC-L2700DW");
  EXPECT_EQ(r.Name, "Brother MFC-L2700DW");
  EXPECT_EQ(r.StatusText, "Готов (eSCL)");
  EXPECT_TRUE(r.Online);
  EXPECT_FALSE(r.SupportsADF);
  EXPECT_EQ(r.MaxPlatenHeight1000, 11693);
  EXPECT_EQ(r.SupportedDPIs, (std::vector<int64_t>{75, 300}));
  EXPECT_EQ(r.NativePort, 54921);
  EXPECT_GT(r.LastCheckedUnix, 0);
  EXPECT_FALSE(r.ID.empty());
  auto lines = rig.log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("PROBE"), std::string::npos);
  EXPECT_NE(lines[0].find("Проверка 127.0.0.5 (WSD + Brother TCP:54921 + eSCL)..."), std::string::npos);
  EXPECT_NE(lines[1].find("Результат 127.0.0.5: WSD=false, 54921=false, eSCL=true, model=Brother MFC-L2700DW"),
            std::string::npos);
}

TEST(ManagerProbe, NothingAnswers) {
  {
    // A web title is enough to name the scanner but not to call it online; that takes a probe that
    // answers.
    ProbeRig rig("Web Image Monitor");
    auto r = rig.m->ProbeIP(Context::Background(), "127.0.0.5", "");
    EXPECT_EQ(r.Model, "Web Image Monitor");
    EXPECT_EQ(r.Name, "Web Image Monitor");
    EXPECT_FALSE(r.Online);
    EXPECT_EQ(r.StatusText, "Не отвечает");
    EXPECT_EQ(r.Icon, "mfp");
  }
  {
    // With neither a probe nor a title, name and model are both made from the address, in two
    // different wordings.
    ProbeRig rig("");
    auto r = rig.m->ProbeIP(Context::Background(), "127.0.0.5", "");
    EXPECT_EQ(r.Name, "Сканер (127.0.0.5)");
    EXPECT_EQ(r.Model, "Сетевой сканер 127.0.0.5");
    EXPECT_FALSE(r.Online);
    EXPECT_EQ(r.StatusText, "Не отвечает");
  }
  {
    ProbeRig rig(std::string(80, 'T'));  // 80 bytes or more: ignored
    auto r = rig.m->ProbeIP(Context::Background(), "127.0.0.5", "");
    EXPECT_EQ(r.Model, "Сетевой сканер 127.0.0.5");
  }
}

// All three probes answer with conflicting values, so each expectation shows whose value survives.
// WSD's capabilities and name win, while the flags and addresses of the other two are kept beside
// them.
TEST(ManagerProbe, WSDWinsOverOthersAndNativeFillsGaps) {
  ProbeRig rig("Title");
  rig.m->Probes.WSD = [](const Context&, const std::string&, const std::string& hint, model::ScannerInfo& rec,
                         activity::Logger*) {
    EXPECT_EQ(hint, "http://127.0.0.5:5357/dev");
    rec.WSDDeviceURL = "http://127.0.0.5:5357/dev";
    rec.WSDScanURL = "http://127.0.0.5:5357/scan";
    rec.SupportsADF = false;
    rec.SupportsDuplex = false;
    rec.MaxPlatenWidth1000 = 8000;
    // Left empty to see who fills the gap; the result must be the web title and not the eSCL model
    // set further down.
    rec.Model = "";
    rec.Name = "WSD Name";
    rec.Manufacturer = "Kyocera";
    rec.StatusText = "";
    return true;
  };
  rig.m->Probes.Native = [](const Context&, const std::string&, int64_t port, model::ScannerInfo& rec,
                            activity::Logger*) {
    EXPECT_EQ(port, 9100);
    // The requested port is already in the record when the probe starts, not just passed as an
    // argument.
    EXPECT_EQ(rec.NativePort, 9100);
    rec.SupportsADF = true;
    rec.StatusText = "Готов (Brother)";
    return true;
  };
  rig.m->Probes.ESCL = [](const Context&, const std::string&, const std::string&, model::ScannerInfo& rec,
                          activity::Logger*) {
    rec.ESCLBaseURL = "http://127.0.0.5/eSCL";
    rec.Model = "eSCL model";
    // An implausible width used as a marker: if eSCL overwrote WSD, the result would be 1 and not
    // 8000.
    rec.MaxPlatenWidth1000 = 1;
    return true;
  };
  auto r = rig.m->ProbeIPWithPort(Context::Background(), "127.0.0.5", "http://127.0.0.5:5357/dev", "", 9100);
  EXPECT_TRUE(r.HasWSD && r.HasNative54921 && r.HasESCL && r.Online);
  EXPECT_EQ(r.WSDScanURL, "http://127.0.0.5:5357/scan");
  EXPECT_FALSE(r.SupportsADF);  // WSD's word stands
  EXPECT_EQ(r.MaxPlatenWidth1000, 8000);
  EXPECT_EQ(r.Name, "WSD Name");
  EXPECT_EQ(r.Manufacturer, "Kyocera");
  EXPECT_EQ(r.Model, "Title");  // WSD gave no model, eSCL's is not taken with WSD, the title is
  EXPECT_EQ(r.StatusText, "");  // WSD's status text, even empty
  EXPECT_EQ(r.NativePort, 9100);
  EXPECT_EQ(r.ESCLBaseURL, "http://127.0.0.5/eSCL");
}

// Without WSD, eSCL has the last word over the native probe: the width goes from 8300 to 8500, the
// feeder from true to false, and the status text names eSCL.
TEST(ManagerProbe, ESCLOverwritesNativeWithoutWSD) {
  ProbeRig rig("");
  rig.m->Probes.Native = [](const Context&, const std::string&, int64_t, model::ScannerInfo& rec, activity::Logger*) {
    rec.SupportsADF = true;
    rec.MaxPlatenWidth1000 = 8300;
    rec.StatusText = "Готов (Brother)";
    return true;
  };
  rig.m->Probes.ESCL = [](const Context&, const std::string&, const std::string&, model::ScannerInfo& rec,
                          activity::Logger*) {
    rec.SupportsADF = false;
    rec.MaxPlatenWidth1000 = 8500;
    return true;
  };
  auto r = rig.m->ProbeIP(Context::Background(), "127.0.0.5", "");
  EXPECT_FALSE(r.SupportsADF);
  EXPECT_EQ(r.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(r.StatusText, "Готов (eSCL)");
  // Neither probe set a model and the page has no title, so the name built from the address is
  // used.
  EXPECT_EQ(r.Model, "Сетевой сканер 127.0.0.5");
}

TEST(ManagerProbe, FourProbesRunSideBySideAndAreAllJoined) {
  ProbeRig rig("Joined Title");
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`, since the probes raise it from their own threads.
  int started = 0;
  // Each probe waits until all three have started: only concurrent tasks get past it.
  auto meet = [&] {
    // The first two arrivals sleep here and the third wakes them, so all return true. Run one
    // after another, the first probe would wait 5 s alone, return false, and fail its flag check
    // below.
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    return cv.wait_for(lk, 5s, [&] { return started >= 3; });
  };
  rig.m->Probes.WSD = [&](auto&&...) { return meet(); };
  rig.m->Probes.Native = [&](auto&&...) { return meet(); };
  rig.m->Probes.ESCL = [&](const Context&, const std::string&, const std::string&, model::ScannerInfo& rec,
                           activity::Logger*) {
    bool ok = meet();
    std::this_thread::sleep_for(100ms);  // ends last: the merge must still see it
    // Written after the other two probes may have finished. Finding "late" in the result shows
    // that the merge waited for this one as well.
    rec.ESCLBaseURL = "late";
    return ok;
  };
  auto r = rig.m->ProbeIP(Context::Background(), "127.0.0.5", "");
  EXPECT_TRUE(r.HasWSD);
  EXPECT_TRUE(r.HasNative54921);
  EXPECT_TRUE(r.HasESCL);
  EXPECT_EQ(r.ESCLBaseURL, "late");
  // The title lookup is the fourth task. It takes no part in the meeting above, but its result
  // must be in the record too.
  EXPECT_EQ(r.Model, "Joined Title");
}

// Only WSD and native are switched off; the eSCL probe reads the fake device's own answers, so
// model, duplex and resolutions come from there.
TEST(ManagerProbe, RealESCLProbeAgainstTheFakeDevice) {
  FakeESCLDevice dev("127.0.0.2");
  auto m = NewManager(activity::NewLogger(100));
  m->Probes.WSD = [](auto&&...) { return false; };
  m->Probes.Native = [](auto&&...) { return false; };
  m->WebTitlePort = dev.Server().Port();  // the fake answers 404 to web pages
  auto r = m->ProbeIPWithPort(Context::Background().WithTimeout(8s), "127.0.0.2", "", dev.BaseURL(), 0);
  EXPECT_TRUE(r.HasESCL);
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.ESCLBaseURL, dev.BaseURL());
  EXPECT_EQ(r.Model, "HP LaserJet MFP M28w");
  EXPECT_EQ(r.Name, "HP LaserJet MFP M28w");
  EXPECT_TRUE(r.SupportsDuplex);
  EXPECT_EQ(r.SupportedDPIs, (std::vector<int64_t>{75, 300, 1200}));
}

// The status page is preferred and the root page is the second choice. Three servers share one
// address, and WebTitlePort picks the one being asked.
TEST(ManagerWebTitle, StatusPageFirstThenRoot) {
  auto m = NewManager(nullptr);
  FakeHTTPServer web("127.0.0.5", [](const FakeRequest& q) {
    // The upper-case tag is deliberate: the title must be found whatever its letter case.
    if (q.Target == "/general/status.html")
      return FakeResponse::Text(200, "<TITLE>Brother DCP-L2550DN series</TITLE>", "text/html");
    return FakeResponse::Text(200, "<title>root</title>", "text/html");
  });
  m->WebTitlePort = web.Port();
  EXPECT_EQ(m->fetchWebTitle(Context::Background(), "127.0.0.5"), "Brother DCP-L2550DN series");

  FakeHTTPServer web2("127.0.0.5", [](const FakeRequest& q) {
    // A title of blanks counts as none, so the lookup moves on to the root page.
    if (q.Target == "/general/status.html") return FakeResponse::Text(200, "<title>   </title>", "text/html");
    return FakeResponse::Text(200, "<title>a &amp; b</title>", "text/html");
  });
  m->WebTitlePort = web2.Port();
  EXPECT_EQ(m->fetchWebTitle(Context::Background(), "127.0.0.5"), "a &amp; b");  // no entity decoding

  FakeHTTPServer hang("127.0.0.5", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Hang); });
  m->WebTitlePort = hang.Port();
  // A device that never answers costs no more than the context's time, and the result is an empty
  // title, not an error.
  EXPECT_EQ(m->fetchWebTitle(Context::Background().WithTimeout(300ms), "127.0.0.5"), "");
}

}  // namespace
}  // namespace tolvane::protocol
