// WS-Scan jobs against a fake scan service on 127.0.0.3: ticket retries,
// the page loop, its time limits and when the job is cancelled.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "fake_wsd_device.h"
#include "protocol/drivers.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {
namespace {

using namespace tolvane::testing;
using namespace std::chrono_literals;

// Both the fake server and the scanner record use this address, so a URL built from the record's
// IP reaches the same host as the explicit one.
constexpr const char* kIP = "127.0.0.3";

// A scan service whose CreateScanJob answers come from a list (the last one
// repeats) and whose RetrieveImage answers come from a function of the
// page's position in the job.
struct FakeScanService {
  // Needs at least one element: Handle computes Create.size() - 1 in size_t, which wraps around
  // for an empty list.
  std::vector<FakeResponse> Create{FakeResponse{200, "application/soap+xml",
                                                CreateScanJobResponse("42", "tok-1", "Platen", "1")}};
  // Receives a position that starts at 1. Handle calls it without holding mu, so a function with
  // state of its own has to guard that state itself.
  std::function<FakeResponse(int page)> Page = [](int) { return FakeResponse{200, "image/jpeg", FakeJPEG(2000)}; };

  // Guards the two counters and the lookup in Create while a request is being handled.
  std::mutex mu;
  int creates = 0, retrieves = 0;

  // Picks the answer by SOAP action. CancelJob gets an empty envelope and leaves the counters
  // alone, so tests count cancellations from the server's record of requests.
  FakeResponse Handle(const FakeRequest& r) {
    auto action = r.Action();
    std::unique_lock lk(mu);
    if (action == "CreateScanJob") {
      // The index stops at the last answer: with two entries, the first, second and third calls
      // read indexes 0, 1 and 1.
      auto i = std::min<size_t>(creates++, Create.size() - 1);
      return Create[i];
    }
    if (action == "RetrieveImage") {
      // Incremented before use, so the first request is page 1. The local copy is needed because
      // the counter may change once the lock is released.
      int page = ++retrieves;
      lk.unlock();
      return Page(page);
    }
    if (action == "CancelJob") return FakeResponse{200, "application/soap+xml", SoapEnvelope("")};
    return FakeResponse{404, "text/plain", "unknown"};
  }
};

// Connects one scan run to its own fake device and collects what the callbacks report. The server
// is declared after the service and is therefore destroyed first, while the service its handler
// uses still exists. The lambdas capture this, so a Fixture must stay where it was built.
struct Fixture {
  FakeScanService service;
  std::unique_ptr<FakeHTTPServer> server;
  activity::Logger log{100};
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> statuses;
  model::ProgressCallbacks cb;
  ScanOptions opt;
  model::ScannerInfo scanner;

  Fixture() {
    // The handler looks into the service on each request, so a test can replace Create or Page
    // after construction, as long as it does so before Run.
    server = std::make_unique<FakeHTTPServer>(kIP, [this](const FakeRequest& r) { return service.Handle(r); });
    cb.OnStatus = [this](const std::string& s) { statuses.push_back(s); };
    // A test that assigns its own OnPage replaces this one, and pages then stays empty unless the
    // new callback fills it.
    cb.OnPage = [this](const model::ScannedPage& p) -> Result<void> {
      pages.push_back(p);
      return Ok();
    };
    // Short limits keep the stalling tests quick. Tests that need one particular limit to matter
    // change JobLimit before calling Run.
    opt.JobLimit = 3s;
    opt.PageLimit = 400ms;
    opt.CancelLimit = 1s;
    // Lets an address derived from the IP alone find the fake server, whose port is known only
    // once it is running.
    opt.HTTPPort = server->Port();
    scanner.IP = kIP;
    scanner.WSDScanURL = URL();
  }
  std::string URL() const { return server->BaseURL() + "/WSD/Scan"; }

  // Goes through the internal scanWSD because it accepts the options above; ScanWSD takes none.
  model::ScanOutcome Run(model::ScanSettings s, const Context& ctx = Context::Background()) {
    return scanWSD(ctx, scanner, s, cb, &log, opt);
  }
  // Matches a substring, so callers can leave out whatever surrounds the message, or a tail that
  // varies.
  bool Logged(const std::string& part) const {
    for (const auto& l : log.Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t Cancels() const { return server->RequestsWithAction("CancelJob").size(); }
};

// The result is deliberately plain: only source and page limit are set, and nothing is normalized.
// Tests that build expected XML call Normalize on their own copy.
model::ScanSettings settings(std::string source, int64_t maxPages = 0) {
  model::ScanSettings s;
  s.Source = std::move(source);
  s.MaxPages = maxPages;
  return s;
}

// The job is 42 with token tok-1 in each answer; only the final source and image count vary, as
// these steer the page loop.
FakeResponse created(const std::string& source, const std::string& images) {
  return FakeResponse{200, "application/soap+xml", CreateScanJobResponse("42", "tok-1", source, images)};
}

// The usual end of a feeder job: an HTTP 500 whose fault subcode, not its status, says that the
// paper has run out.
FakeResponse noMoreImages() {
  return FakeResponse{500, "application/soap+xml",
                      SoapFault("soap:Sender", "wscn:ClientErrorNoImagesAvailable", "No images available")};
}

// Follows the whole exchange of a successful flatbed scan: callbacks, log lines, and the body and
// headers of both requests.
TEST(WSDScan, PlatenPageAndTheMessagesSent) {
  Fixture f;
  auto out = f.Run(settings("platen"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 1);
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.pages[0].Data, FakeJPEG(2000));
  EXPECT_EQ(f.pages[0].MimeType, "image/jpeg");
  EXPECT_EQ(f.pages[0].PageNumber, 1);
  // The settings name no resolution, so 300 is the default, as the start line in the log confirms.
  EXPECT_EQ(f.pages[0].DPI, 300);
  EXPECT_EQ(f.pages[0].UsedProtocol, "wsd");
  EXPECT_EQ(f.statuses, (std::vector<std::string>{"Отправка задания WSD на сканер...",
                                                  "Сканирование страницы (WSD)..."}));
  EXPECT_TRUE(f.Logged(fmt::format("[INFO] [WSD] Старт WSD: url={} source=platen dpi=300 color=color", f.URL())));
  EXPECT_TRUE(f.Logged(
      "[INFO] [WSD] CreateScanJob OK (attempt=1): JobId=42 finalSource=\"Platen\" finalImages=\"1\""));
  EXPECT_TRUE(f.Logged("[INFO] [WSD] Получена страница #1: 2000 байт (image/jpeg)"));

  auto reqs = f.server->Requests();
  // One CreateScanJob and one RetrieveImage. With a final image count of 1 the loop stops by
  // itself, without a further request to discover the end.
  ASSERT_EQ(reqs.size(), 2u);
  auto s = settings("platen");
  s.Normalize();
  // Message identifiers differ each time a request is built, so both sides are masked before
  // comparison. The false argument selects the standard ticket; the retry test passes true for the
  // compatible one.
  EXPECT_EQ(MaskUUIDs(reqs[0].Body), MaskUUIDs(buildCreateScanJobXML(f.URL(), f.scanner, false, s)));
  EXPECT_EQ(reqs[0].Header("content-type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(MaskUUIDs(reqs[1].Body), MaskUUIDs(buildRetrieveImageXML(f.URL(), "42", "tok-1", "SCAN_001.JPG")));
  EXPECT_EQ(reqs[1].Header("accept"), "multipart/related, application/soap+xml, image/jpeg, */*");
  EXPECT_EQ(reqs[1].Header("user-agent"), "TolvaneHub/1.0");
  EXPECT_EQ(f.Cancels(), 0u);
}

TEST(WSDScan, AddressFromTheIPWhenTheRecordHasNone) {
  Fixture f;
  // With no URL in the record, the address has to come from scanner.IP, opt.HTTPPort and the
  // default path checked below.
  f.scanner.WSDScanURL.clear();
  auto out = f.Run(settings("platen"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  auto reqs = f.server->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Path, "/WSD/Scan");
}

// An invalid-argument fault leads to a second CreateScanJob with the compatible ticket, and the
// scan then carries on as usual.
TEST(WSDScan, RefusedStandardTicketIsRetriedCompatible) {
  Fixture f;
  f.service.Create = {
      FakeResponse{400, "application/soap+xml",
                   SoapFault("soap:Sender", "wscn:ClientErrorInvalidArgument", "Unsupported value")},
      created("Platen", "1")};
  auto out = f.Run(settings("platen"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 1);
  auto creates = f.server->RequestsWithAction("CreateScanJob");
  ASSERT_EQ(creates.size(), 2u);
  auto s = settings("platen");
  s.Normalize();
  EXPECT_EQ(MaskUUIDs(creates[1].Body), MaskUUIDs(buildCreateScanJobXML(f.URL(), f.scanner, true, s)));
  // The compatible ticket must not contain MustHonor at all, whatever its value.
  EXPECT_EQ(creates[1].Body.find("MustHonor"), std::string::npos);
  EXPECT_TRUE(f.Logged("[WARN] [WSD] CreateScanJob attempt 1 failed: Unsupported value (soap:Sender)"));
  EXPECT_TRUE(f.Logged("CreateScanJob OK (attempt=2)"));
  // Index 0 holds the status for the first submission, so the retry notice is the second entry.
  EXPECT_EQ(f.statuses[1], "Повтор с совместимыми параметрами WSD...");
}

TEST(WSDScan, RefusedJobs) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> create;
    // Expected number of CreateScanJob requests. A case with one answer but two attempts gets that
    // same answer twice, since the service repeats its last entry.
    size_t attempts;
    std::string error;
  };
  // A busy fault ends the job after one attempt, while other refusals use both. When both fail,
  // the error comes from the second answer. A 2xx answer counts as success only with both job id
  // and token; otherwise the text falls back to the HTTP status.
  std::vector<Case> cases = {
      {"busy fault, no second attempt",
       {FakeResponse{500, "application/soap+xml",
                     SoapFault("soap:Receiver", "wscn:ServerErrorDeviceBusy", "Device is busy")}},
       1,
       "сканер отклонил задание WSD: Device is busy (soap:Receiver)"},
      {"both refused",
       {FakeResponse{400, "text/plain", "no"}, FakeResponse{400, "application/soap+xml",
                                                            SoapFault("s:Sender", "x", "still not")}},
       2,
       "сканер отклонил задание WSD: still not (s:Sender)"},
      {"2xx without a job identity",
       {FakeResponse{200, "application/soap+xml", SoapEnvelope("<wscn:CreateScanJobResponse/>")}},
       2,
       "сканер отклонил задание WSD: HTTP 200"},
      {"token missing",
       {FakeResponse{200, "application/soap+xml", CreateScanJobResponse("42", "", "Platen", "1")}},
       2,
       "сканер отклонил задание WSD: HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.Create = c.create;
    auto out = f.Run(settings("platen"));
    ASSERT_FALSE(out.Ok());
    EXPECT_EQ(out.Pages, 0);
    EXPECT_EQ(out.Err->Text(), c.error);
    // Holds for the busy case too: a refused job is not reported as a device state error.
    EXPECT_FALSE(IsDeviceStateError(*out.Err));
    EXPECT_EQ(f.server->RequestsWithAction("CreateScanJob").size(), c.attempts);
    EXPECT_TRUE(f.server->RequestsWithAction("RetrieveImage").empty());
  }
}

TEST(WSDScan, CreateUnreachable) {
  Fixture f;
  f.scanner.WSDScanURL = fmt::format("http://{}:{}/WSD/Scan", kIP, ClosedPort(kIP));
  auto out = f.Run(settings("platen"));
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Pages, 0);
  // Only the prefix is fixed; the rest is the connection error's own text.
  EXPECT_TRUE(out.Err->Text().starts_with("ошибка связи WSD: ")) << out.Err->Text();
}

TEST(WSDScan, CancelledBeforeTheJobIsCreated) {
  Fixture f;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto out = f.Run(settings("platen"), ctx);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_TRUE(IsCanceled(*out.Err));
  // No job exists yet, so there is nothing to cancel on the device.
  EXPECT_EQ(f.Cancels(), 0u);
}

TEST(WSDScan, EntryPointHonoursCancellation) {
  Fixture f;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // This call cannot be given the fixture's short limits or port, so the context is cancelled
  // beforehand and the scan returns without waiting for a device.
  auto out = ScanWSD(ctx, f.scanner, settings("platen"), f.cb, &f.log);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_EQ(out.Pages, 0);
}

TEST(WSDScan, FeederUntilNoImagesAvailable) {
  Fixture f;
  // An image count of 0 sets no bound here, so the loop keeps asking until the device reports that
  // no images are left.
  f.service.Create = {created("ADF", "0")};
  f.service.Page = [](int p) {
    // Each page has its own size, 1001, 1002 and 1003 bytes, so a lost or reordered page shows up
    // in the checks below.
    if (p <= 3) return FakeResponse{200, "image/jpeg", FakeJPEG(1000 + p)};
    return noMoreImages();
  };
  auto out = f.Run(settings("adf"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 3);
  ASSERT_EQ(f.pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.pages[i].PageNumber, i + 1);
    EXPECT_EQ(f.pages[i].Data.size(), 1001u + i);
  }
  auto retrieves = f.server->RequestsWithAction("RetrieveImage");
  ASSERT_EQ(retrieves.size(), 4u);
  EXPECT_NE(retrieves[3].Body.find("<wscn:DocumentName>SCAN_004.JPG</wscn:DocumentName>"), std::string::npos);
  EXPECT_EQ(f.Cancels(), 0u);
  EXPECT_TRUE(f.Logged("Конец документа (ClientErrorNoImagesAvailable)"));
  // The status is sent before the request, so the last one names page 4 although that page never
  // arrives.
  EXPECT_EQ(f.statuses.back(), "Сканирование страницы 4 (АПД / WSD)...");
}

// The smaller of the two counts wins: min(5, 8) = 5. Stopping at the user's limit sends no
// CancelJob, even though the device announced more images.
TEST(WSDScan, UserLimitBelowTheDeviceCount) {
  Fixture f;
  f.service.Create = {created("ADF", "8")};
  auto out = f.Run(settings("adf", 5));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 5);
  EXPECT_EQ(f.server->RequestsWithAction("RetrieveImage").size(), 5u);
  EXPECT_EQ(f.Cancels(), 0u);
}

// The opposite case, min(2, 5) = 2. The default Page would supply images endlessly, so only the
// announced count can end this loop.
TEST(WSDScan, DeviceCountBelowTheUserLimit) {
  Fixture f;
  f.service.Create = {created("ADF", "2")};
  auto out = f.Run(settings("adf_duplex", 5));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 2);
  EXPECT_EQ(f.server->RequestsWithAction("RetrieveImage").size(), 2u);
}

// When the device reports the flatbed as its final source, a feeder request is cut to one page
// even though the count is 0. The lowercase answer shows that case is ignored.
TEST(WSDScan, FeederAnsweredAsPlatenGivesOnePage) {
  Fixture f;
  f.service.Create = {created("platen", "0")};
  auto out = f.Run(settings("adf"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 1);
  EXPECT_EQ(f.server->RequestsWithAction("RetrieveImage").size(), 1u);
  EXPECT_TRUE(f.Logged("[WARN] [WSD] Сканер вернул DocumentFinalParameters InputSource=Platen вместо adf "
                       "(проверьте бумагу в АПД) — завершаем после 1 стр."));
  EXPECT_EQ(f.statuses.back(), "Сканирование страницы (WSD)...");
}

// Once pages have arrived, a stalled next page is taken as the end of the feeder: the run succeeds
// with two pages, and CancelJob closes the job on the device.
TEST(WSDScan, FeederPageThatNeverComesEndsTheRunAndCancels) {
  Fixture f;
  f.service.Create = {created("ADF", "0")};
  f.service.Page = [](int p) {
    if (p <= 2) return FakeResponse{200, "image/jpeg", FakeJPEG(900)};
    FakeResponse r;
    r.Stall = true;
    return r;
  };
  auto out = f.Run(settings("adf"));
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 2);
  EXPECT_TRUE(f.Logged("[WARN] [WSD] Завершение АПД после 2 стр. (таймаут/закрытие следующего RetrieveImage: "));
  auto cancels = f.server->RequestsWithAction("CancelJob");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(MaskUUIDs(cancels[0].Body), MaskUUIDs(buildCancelJobXML(f.URL(), "42")));
  EXPECT_TRUE(f.Logged("[INFO] [WSD] Отправлен CancelJob для JobId=42"));
}

// The same stall before any page is an error instead, and here no CancelJob follows.
TEST(WSDScan, FirstPageThatNeverComesFailsWithoutCancel) {
  Fixture f;
  f.opt.JobLimit = 500ms;
  f.service.Page = [](int) {
    FakeResponse r;
    r.Stall = true;
    return r;
  };
  auto out = f.Run(settings("platen"));
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Pages, 0);
  EXPECT_TRUE(out.Err->Text().starts_with("ошибка RetrieveImage: ")) << out.Err->Text();
  EXPECT_EQ(f.Cancels(), 0u);
}

TEST(WSDScan, CancelWhileWaitingForAPageSendsCancelJob) {
  Fixture f;
  // Puts the overall limit far beyond the test's expected duration, so that the cancellation is
  // what ends the wait.
  f.opt.JobLimit = 20s;
  f.service.Page = [](int) {
    FakeResponse r;
    r.Stall = true;
    return r;
  };
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancel once the RetrieveImage request has arrived.
    f.server->WaitForRequests(2, 10s);
    ctx.Cancel();
  });
  auto out = f.Run(settings("platen"), ctx);
  // Joined before the assertions, because ASSERT returns early on failure and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_EQ(out.Pages, 0);
  // The cancel request still reaches the device although the scan's own context is already
  // cancelled.
  EXPECT_EQ(f.Cancels(), 1u);
}

TEST(WSDScan, CancelBetweenPagesSendsCancelJob) {
  Fixture f;
  f.service.Create = {created("ADF", "0")};
  auto ctx = Context::Background().WithCancel();
  f.cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    f.pages.push_back(p);
    // The callback still returns Ok, so page 2 is delivered and counted; the loop notices the
    // cancellation before it requests page 3.
    if (p.PageNumber == 2) ctx.Cancel();
    return Ok();
  };
  auto out = f.Run(settings("adf"), ctx);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_EQ(out.Pages, 2);
  EXPECT_EQ(f.server->RequestsWithAction("RetrieveImage").size(), 2u);
  EXPECT_EQ(f.Cancels(), 1u);
}

TEST(WSDScan, ImageShapes) {
  auto jpeg = FakeJPEG(400 * 1024);
  // These bytes carry no image signature and the part names no type, so image/jpeg has to be the
  // fallback.
  std::string untyped(300, 'u');
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string data, type;
  };
  // The image is found inside a multipart answer or as a bare body, and a 302 status does not stop
  // the body from being read.
  std::vector<Case> cases = {
      {"multipart, SOAP part first", MultipartImage(jpeg, "image/jpeg"), jpeg, "image/jpeg"},
      {"image part without a type", MultipartImage(untyped, ""), untyped, "image/jpeg"},
      {"bare png", FakeResponse{200, "image/png", std::string(500, 'p')}, std::string(500, 'p'), "image/png"},
      {"redirect-class status still read", FakeResponse{302, "image/jpeg", jpeg}, jpeg, "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.Page = [&](int) { return c.answer; };
    auto out = f.Run(settings("platen"));
    ASSERT_TRUE(out.Ok()) << out.Err->Text();
    ASSERT_EQ(f.pages.size(), 1u);
    EXPECT_EQ(f.pages[0].Data, c.data);
    EXPECT_EQ(f.pages[0].MimeType, c.type);
  }
}

TEST(WSDScan, PageFailures) {
  struct Case {
    std::string name, source;
    std::function<FakeResponse(int)> page;
    bool ok;
    // Pages expected in the outcome, checked for failures too: a failed run can still report pages
    // it delivered earlier.
    int64_t pages;
    std::string error;
  };
  auto soapOnly = [](int) {
    return FakeResponse{200, "application/soap+xml", SoapEnvelope("<wscn:RetrieveImageResponse/>")};
  };
  // After a delivered page, an HTTP error ends a feeder run successfully, but an empty image
  // remains an error. On the first page both fail. A no-more-images fault before any page means an
  // empty feeder, whether it arrives with status 200 or 500.
  std::vector<Case> cases = {
      {"SOAP envelope without image or fault", "platen", soapOnly, false, 0, "WSD вернул пустое изображение"},
      {"tiny image", "platen", [](int) { return FakeResponse{200, "image/jpeg", "\xFF\xD8\xFF"}; }, false, 0,
       "WSD вернул пустое изображение"},
      {"200 with a no-more-images fault", "adf",
       [](int) {
         return FakeResponse{200, "application/soap+xml",
                             SoapFault("s:Sender", "wscn:ClientErrorNoImagesAvailable", "none")};
       },
       false, 0, "в сканере нет страниц для сканирования"},
      {"feeder empty at once", "adf", [](int) { return noMoreImages(); }, false, 0,
       "в сканере нет страниц для сканирования"},
      {"error answer on the first page", "adf",
       [](int) {
         return FakeResponse{500, "application/soap+xml", SoapFault("s:Receiver", "wscn:ServerErrorInternal", "x")};
       },
       false, 0, "ошибка WSD RetrieveImage: x (s:Receiver)"},
      {"error answer after a feeder page ends the run", "adf",
       [](int p) {
         if (p == 1) return FakeResponse{200, "image/jpeg", FakeJPEG(500)};
         return FakeResponse{503, "text/plain", "later"};
       },
       true, 1, ""},
      {"empty image after a page", "adf",
       [](int p) {
         if (p == 1) return FakeResponse{200, "image/jpeg", FakeJPEG(500)};
         return FakeResponse{200, "image/jpeg", ""};
       },
       false, 1, "WSD вернул пустое изображение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.Create = {created(c.source == "adf" ? "ADF" : "Platen", "0")};
    f.service.Page = c.page;
    auto out = f.Run(settings(c.source));
    EXPECT_EQ(out.Ok(), c.ok);
    EXPECT_EQ(out.Pages, c.pages);
    if (!c.ok) {
      ASSERT_TRUE(out.Err.has_value());
      EXPECT_EQ(out.Err->Text(), c.error);
    }
    EXPECT_EQ(f.Cancels(), 0u);
  }
}

TEST(WSDScan, MalformedImageAnswers) {
  std::string delimiters;
  // Five bytes repeated 400,000 times make 2,000,000 bytes of parts with neither headers nor
  // content.
  for (int i = 0; i < 400000; ++i) delimiters += "--b\r\n";
  std::string headersOnly;
  // Each part is 37 bytes, 740,000 in total. No blank line ever ends the headers, so no part has a
  // body to extract.
  for (int i = 0; i < 20000; ++i) headersOnly += "--b\r\nContent-Type: image/jpeg\r\nX: y\r\n";
  struct Case {
    std::string name, type, body;
  };
  std::vector<Case> cases = {
      {"two megabytes of delimiters", "multipart/related; boundary=b", delimiters},
      {"parts without a blank line", "multipart/related; boundary=b", headersOnly},
      {"no boundary anywhere", "multipart/related", std::string(500000, 'z')},
      {"jpeg start without enough data", "application/octet-stream", "\xFF\xD8\xFF\xD9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.Page = [&](int) { return FakeResponse{200, c.type, c.body}; };
    auto out = f.Run(settings("platen"));
    ASSERT_FALSE(out.Ok());
    EXPECT_EQ(out.Err->Text(), "WSD вернул пустое изображение");
    EXPECT_TRUE(f.pages.empty());
  }
}

// An error from OnPage ends the scan with that error unchanged. The refused page 2 still counts in
// Pages, page 3 is not requested, and no CancelJob is sent.
TEST(WSDScan, PageCallbackErrorStopsTheScan) {
  Fixture f;
  f.service.Create = {created("ADF", "0")};
  f.cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    if (p.PageNumber == 2) return Fail("диск заполнен");
    return Ok();
  };
  auto out = f.Run(settings("adf"));
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "диск заполнен");
  EXPECT_EQ(out.Pages, 2);
  EXPECT_EQ(f.server->RequestsWithAction("RetrieveImage").size(), 2u);
  EXPECT_EQ(f.Cancels(), 0u);
}

TEST(WSDScan, CancelJobUsesItsOwnDeadline) {
  // A service that never answers CancelJob: the call still returns by its own limit.
  FakeHTTPServer silent(kIP, [](const FakeRequest&) {
    FakeResponse r;
    r.Stall = true;
    return r;
  });
  activity::Logger log(10);
  // Called directly with a 300 ms limit, as no scan is involved. Without that limit the stalled
  // answer would hold the call.
  cancelWSDJob(silent.BaseURL() + "/WSD/Scan", "7", &log, 300ms);
  ASSERT_EQ(silent.Requests().size(), 1u);
  EXPECT_EQ(silent.Requests()[0].Action(), "CancelJob");
  // The line is logged although no answer came: it records that the request was sent, not that the
  // device accepted it.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("[INFO] [WSD] Отправлен CancelJob для JobId=7"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::protocol::wsd
