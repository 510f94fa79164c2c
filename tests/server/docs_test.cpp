// A demo scan end to end over HTTP, then every document endpoint on the
// document it produced; queue and settings endpoints.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fixture.h"

namespace servertest {
namespace {

// Starts each test from a hub with one completed job and the single document it made. The job
// member holds the enqueue answer, so it still says "queued", and doc is a snapshot taken after
// the scan. Neither follows later changes, so tests that alter the document read hub.state()
// again.
class DemoScan : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addProfile("scan_adf", "Потоковый");
    // The feeder source gives the three pages the tests count on. The title has Cyrillic letters
    // and blanks, so it also serves as input for the encoded download name.
    auto r = hub.post("/api/queue/enqueue",
                      R"({"scannerId":"scan_adf","author":"Анна","docTitle":"Отчёт за май","settings":{"source":"adf"}})");
    ASSERT_EQ(r.status, 201) << r.body;
    job = parse(r.body);
    // Enqueue answers before the scan has run, so the document is only looked for once the job is
    // completed. The empty check comes first because element 0 of an empty list must not be read.
    ASSERT_TRUE(hub.waitState([](const json& s) {
      return !s["queue"]["jobs"].empty() && s["queue"]["jobs"][0]["status"] == "completed";
    })) << hub.state().dump();
    auto docs = hub.state()["documents"];
    ASSERT_EQ(docs.size(), 1u);
    doc = docs[0];
    docID = doc["id"];
  }

  // Asks the hub anew on each call, so the id is the one at position i at that moment. After a
  // move or delete the same i can give another page. i must be below the current page count.
  std::string page(int i) { return hub.state()["documents"][0]["pages"][i]["id"]; }

  Hub hub;
  json job, doc;
  std::string docID;
};

// Runs the command through the shell and is true only for exit status 0. The same helper therefore
// serves to look for a tool and to judge what the tool says.
bool runs(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

TEST_F(DemoScan, EnqueueRecordsCallerAndThreePagesLand) {
  // These three come from the answer to the enqueue call, taken before the job started. Positions
  // count from 1.
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["position"], 1);
  EXPECT_EQ(job["clientHost"], "127.0.0.1");
  EXPECT_EQ(doc["pages"].size(), 3u);
  EXPECT_EQ(doc["title"], "Отчёт за май");
  // The v parameter must not keep the page route from matching.
  auto img = hub.get("/api/docs/" + docID + "/pages/" + page(0) + "/full?v=1");
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.Header("Cache-Control"), "no-store");
  EXPECT_EQ(img.Header("Content-Length"), std::to_string(img.body.size()));
  // FF D8 is the marker each JPEG begins with.
  EXPECT_EQ(img.body.substr(0, 2), "\xFF\xD8");
  auto thumb = hub.get("/api/docs/" + docID + "/pages/" + page(0) + "/thumb");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_LT(thumb.body.size(), img.body.size());
  // The image route answers 404 for an unknown page, while edit and move answer 400 for the same
  // id.
  EXPECT_EQ(hub.get("/api/docs/" + docID + "/pages/pg_none/full").status, 404);
}

TEST_F(DemoScan, PdfAndZipDownloadsAreValid) {
  auto pdf = hub.get("/api/docs/" + docID + "/pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  // Two encoded bytes per Cyrillic letter, blanks encoded too.
  EXPECT_EQ(pdf.Header("Content-Disposition"),
            "attachment; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%20%D0%BC%D0%B0%D0%B9.pdf");
  EXPECT_EQ(pdf.body.substr(0, 5), "%PDF-");
  auto fit = hub.get("/api/docs/" + docID + "/pdf?mode=fit");
  ASSERT_EQ(fit.status, 200);
  // Shows that mode=fit is really acted on. Without this, the comparisons below could pass with a
  // parameter that is ignored altogether.
  EXPECT_NE(fit.body, pdf.body);
  // An empty or unknown layout name gives the A4 layout.
  for (const char* q : {"?mode=", "?mode=a4", "?mode=weird", "?other=fit"}) {
    SCOPED_TRACE(q);
    auto same = hub.get("/api/docs/" + docID + "/pdf" + q);
    ASSERT_EQ(same.status, 200);
    // Comparing whole bodies needs repeatable output: the same document must give the same bytes
    // each time. A creation time or random id written during export would break this.
    EXPECT_EQ(same.body, pdf.body);
  }
  auto zip = hub.get("/api/docs/" + docID + "/zip");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  // Zip files open with the letters PK, so two bytes tell an archive from an error text.
  EXPECT_EQ(zip.body.substr(0, 2), "PK");

  // The bodies go to disk in the hub's temporary folder because the outside checkers below take
  // file names.
  std::string base = hub.dir.str() + "/download";
  std::ofstream(base + ".pdf", std::ios::binary) << pdf.body;
  std::ofstream(base + ".zip", std::ios::binary) << zip.body;
  // A machine without the tool skips its check and does not fail it.
  if (runs("command -v qpdf >/dev/null 2>&1")) EXPECT_TRUE(runs("qpdf --check '" + base + ".pdf' >/dev/null 2>&1"));
  if (runs("command -v unzip >/dev/null 2>&1")) {
    EXPECT_TRUE(runs("unzip -t '" + base + ".zip' >/dev/null 2>&1"));
    // unzip -Z1 prints one entry name per line, so the line count is the entry count. Exactly 3
    // means one entry per page and nothing besides.
    EXPECT_TRUE(runs("test \"$(unzip -Z1 '" + base + ".zip' | wc -l)\" -eq 3"));
  }
}

// The steps build on each other: versions count up from the scan, p0 changes position on the way,
// and the document is gone at the end. A step put in between can shift the numbers expected later.
TEST_F(DemoScan, RenameEditMoveDeletePage) {
  // Rename; blank keeps the title.
  EXPECT_EQ(parse(hub.post("/api/docs/" + docID + "/rename", R"({"title":"  Новый  "})").body)["ok"], true);
  // The blanks around the sent title are trimmed before it is stored.
  EXPECT_EQ(hub.state()["documents"][0]["title"], "Новый");
  EXPECT_EQ(hub.post("/api/docs/" + docID + "/rename", R"({"title":"   "})").status, 200);
  EXPECT_EQ(hub.state()["documents"][0]["title"], "Новый");
  EXPECT_EQ(hub.post("/api/docs/doc_missing/rename", R"({"title":"x"})").status, 404);

  // Edit: absolute rotation normalised, empty filter is "original", version + 1.
  std::string p0 = page(0);
  // 450 - 360 = 90. The page came from the scan with version 1, so the first edit makes it 2.
  auto e = hub.post("/api/docs/" + docID + "/pages/" + p0 + "/edit", R"({"rotationDeg":450,"filter":""})");
  ASSERT_EQ(e.status, 200) << e.body;
  auto meta = parse(e.body);
  EXPECT_EQ(meta["rotationDeg"], 90);
  EXPECT_EQ(meta["filter"], "original");
  EXPECT_EQ(meta["version"], 2);
  // The angle is the new value and not a turn added to the 90 stored before. This second edit
  // brings the version to 3.
  auto e2 = hub.post("/api/docs/" + docID + "/pages/" + p0 + "/edit", R"({"rotationDeg":0,"filter":"grayscale"})");
  EXPECT_EQ(parse(e2.body)["version"], 3);
  // The document exists and only the page is unknown, which gives 400 here. An unknown document in
  // the rename above gives 404.
  EXPECT_EQ(hub.post("/api/docs/" + docID + "/pages/pg_none/edit", "{}").status, 400);

  // Move: the first page by -1 changes nothing; by +1 swaps.
  EXPECT_EQ(hub.post("/api/docs/" + docID + "/pages/" + p0 + "/move", R"({"delta":-1})").status, 200);
  EXPECT_EQ(page(0), p0);
  EXPECT_EQ(hub.post("/api/docs/" + docID + "/pages/" + p0 + "/move", R"({"delta":1})").status, 200);
  // p0 has changed places with its neighbour and now sits at index 1 of 3.
  EXPECT_EQ(page(1), p0);
  EXPECT_EQ(hub.post("/api/docs/" + docID + "/pages/pg_none/move", R"({"delta":1})").status, 400);

  // Delete a page; an unknown page id of an existing document is no error.
  auto d = hub.call("DELETE", "/api/docs/" + docID + "/pages/" + p0);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(hub.state()["documents"][0]["pages"].size(), 2u);
  EXPECT_EQ(hub.call("DELETE", "/api/docs/" + docID + "/pages/pg_none").status, 200);
  // An unknown document is still an error, even though an unknown page of a known one is not.
  EXPECT_EQ(hub.call("DELETE", "/api/docs/doc_missing/pages/pg_none").status, 404);

  // Delete the document.
  EXPECT_EQ(hub.call("DELETE", "/api/docs/" + docID).status, 200);
  EXPECT_TRUE(hub.state()["documents"].empty());
  // Deleting a document twice is reported, unlike deleting a page or a profile that is not there.
  auto gone = hub.call("DELETE", "/api/docs/" + docID);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(parse(gone.body)["error"], "документ не найден");
  // The download route answers a missing document with plain text and a line end, not with the
  // JSON error object that DELETE gives.
  EXPECT_EQ(hub.get("/api/docs/" + docID + "/pdf").body, "not found\n");
}

// On POSIX a write to a socket whose peer has closed raises SIGPIPE, which by default ends the
// process. The hub runs inside the test's own process, so this would take the whole test run down
// and not just one request.
TEST_F(DemoScan, ClientLeavingMidDownloadCostsOnlyItsConnection) {
  for (const char* kind : {"zip", "pdf"}) {
    SCOPED_TRACE(kind);
    for (int i = 0; i < 5; ++i) {
      // Lives for one round only, so the connection is dropped at the closing brace with the body
      // still unread.
      testhttp::Conn c(hub.port());
      ASSERT_TRUE(c.Send("GET /api/docs/" + docID + "/" + kind + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got;
      // Waiting for the end of the header makes sure the server has begun its answer. Leaving
      // earlier could end the request before the download code is reached.
      ASSERT_TRUE(c.ReadUntil(got, "\r\n\r\n", std::chrono::seconds(10)));
    }  // gone before the end of the answer
  }
  // A complete download of the same document shows that the aborted ones left nothing locked or
  // half done.
  auto zip = hub.get("/api/docs/" + docID + "/zip");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);
}

TEST_F(DemoScan, PdfOfADocumentWithoutPagesIs500) {
  // page(0) is looked up again in each round, so the three rounds delete three different pages.
  // The document itself stays, now with an empty page list.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hub.call("DELETE", "/api/docs/" + docID + "/pages/" + page(0)).status, 200);
  auto r = hub.get("/api/docs/" + docID + "/pdf");
  // The document is found, so this is not the 404 of a missing one. The failure comes from
  // building the PDF and is passed on as plain text.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "в документе нет страниц\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(DownloadName, PercentEncoding) {
  // Letters, digits and these marks pass through unchanged.
  EXPECT_EQ(server::EncodeDownloadName("a-b_c.d~$&+:=@.pdf"), "a-b_c.d~$&+:=@.pdf");
  // A blank becomes %20 and not a plus sign. The slash, semicolon, comma and question mark are
  // encoded as well: / is %2F, ; is %3B, , is %2C and ? is %3F.
  EXPECT_EQ(server::EncodeDownloadName("a b/c;d,e?.zip"), "a%20b%2Fc%3Bd%2Ce%3F.zip");
  // The letter is U+0416, in UTF-8 the bytes D0 96. Each byte is encoded by itself with upper-case
  // hex digits.
  EXPECT_EQ(server::EncodeDownloadName("Ж"), "%D0%96");
}

// A hub without profiles or jobs. Each test adds the scanner it needs.
class QueueAPI : public ::testing::Test {
 protected:
  Hub hub;
};

TEST_F(QueueAPI, EnqueueErrorsAndCallerAddress) {
  hub.addProfile("p1", "Один");
  // The clientHost in the body must have no effect: the recorded address is that of the
  // connection, here loopback.
  auto spoof = hub.post("/api/queue/enqueue", R"({"scannerId":"p1","clientHost":"10.9.9.9"})");
  ASSERT_EQ(spoof.status, 201);
  EXPECT_EQ(parse(spoof.body)["clientHost"], "127.0.0.1");
  auto missing = hub.post("/api/queue/enqueue", R"({"scannerId":"nope"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(parse(missing.body)["error"], "сканер не найден (сначала выберите или добавьте сканер)");
  // A member of the wrong type, broken text, a non-object and an empty body all get the same
  // message. An unknown scanner is told apart from these because its request could be read.
  for (const char* bad : {R"({"scannerId":"p1","priority":"1"})", "not json", "[1,2]", ""}) {
    SCOPED_TRACE(bad);
    auto r = hub.post("/api/queue/enqueue", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body)["error"], "Неверный формат запроса");
  }
  // Anything after the first JSON value is ignored.
  EXPECT_EQ(hub.post("/api/queue/enqueue", R"({"scannerId":"p1"} trailing {)").status, 201);
}

// On a dual-stack listener an IPv4 caller is still recorded by its IPv4
// address, not in its IPv6-mapped form.
TEST(QueueCaller, IPv4CallerOfADualStackListener) {
  HubOptions o;
  o.listen = "[::]:0";
  Hub hub(o);
  hub.addProfile("p1", "Один");
  auto r = hub.post("/api/queue/enqueue", R"({"scannerId":"p1"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(parse(r.body)["clientHost"], "127.0.0.1");
}

TEST_F(QueueAPI, CancelRetryPauseClear) {
  hub.addProfile("p1", "Один");
  // Pausing first keeps the new job waiting. With the queue running, the fast demo executor could
  // finish it before the cancel arrives.
  ASSERT_EQ(parse(hub.post("/api/queue/pause", R"({"paused":true})").body)["paused"], true);
  auto job = parse(hub.post("/api/queue/enqueue", R"({"scannerId":"p1"})").body);
  std::string id = job["id"];
  // An empty cancel body is read as a request without a job id, so the answer is "no such job" and
  // not the format error that enqueue gives.
  auto empty = hub.post("/api/queue/cancel", "");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(parse(empty.body)["error"], "задание не найдено");
  // The raw string pieces join to {"jobId":"<id>"}; the quotes around the id belong to the pieces.
  EXPECT_EQ(parse(hub.post("/api/queue/cancel", R"({"jobId":")" + id + R"("})").body)["ok"], true);
  EXPECT_EQ(hub.state()["queue"]["jobs"][0]["status"], "cancelled");
  // Cancelling a finished job again changes nothing and succeeds.
  EXPECT_EQ(hub.post("/api/queue/cancel", R"({"jobId":")" + id + R"("})").status, 200);
  auto retry = hub.get("/api/queue/retry", {});
  EXPECT_EQ(retry.status, 404);
  auto again = hub.post("/api/queue/retry", R"({"jobId":")" + id + R"("})");
  EXPECT_EQ(again.status, 200);
  // Retry makes a new job with its own id and leaves the cancelled one in the list. The count at
  // the end relies on this.
  EXPECT_NE(parse(again.body)["id"], id);
  EXPECT_EQ(parse(again.body)["status"], "queued");
  // An empty pause body resumes.
  EXPECT_EQ(parse(hub.post("/api/queue/pause", "").body)["paused"], false);
  // Resuming lets the retried job run. Both jobs must have ended before the clear below, or its
  // count would depend on timing.
  EXPECT_TRUE(hub.waitState([](const json& s) {
    for (auto& j : s["queue"]["jobs"])
      if (j["status"] != "completed" && j["status"] != "cancelled") return false;
    return true;
  }));
  // Two are cleared: the cancelled original and its completed retry. The second call finds nothing
  // left.
  EXPECT_EQ(parse(hub.post("/api/queue/clear", "").body)["cleared"], 2);
  EXPECT_EQ(parse(hub.post("/api/queue/clear", "").body)["cleared"], 0);
}

TEST(SettingsAPI, UpdatesAndRefusals) {
  Hub hub;
  auto ok = hub.post("/api/settings", R"({"hubName":"  Офис  ","retentionHours":24,"defaultSettings":{"dpi":150}})");
  ASSERT_EQ(ok.status, 200);
  auto j = parse(ok.body);
  // Compares the whole object, so a member added to the answer fails here too. The PINs show up
  // only as enabled flags.
  EXPECT_EQ(j, parse(R"({"hubName":"Офис","pinEnabled":false,"adminPinEnabled":false,"retentionHours":24})"));
  auto s = hub.state();
  EXPECT_EQ(s["hubName"], "Офис");
  EXPECT_EQ(s["retentionHours"], 24);
  EXPECT_EQ(s["defaultSettings"]["dpi"], 150);
  // A blank name and a negative retention both mean "leave as it is".
  EXPECT_EQ(parse(hub.post("/api/settings", R"({"hubName":"   ","retentionHours":-1})").body)["hubName"], "Офис");
  auto bad = hub.post("/api/settings", R"({"retentionHours":"24"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(parse(bad.body)["error"].is_string());
  EXPECT_EQ(hub.post("/api/settings", "{oops").status, 400);
  // Still the 24 from the first request, so neither the -1 nor the two refused bodies changed it.
  EXPECT_EQ(hub.state()["retentionHours"], 24);
}

// Each body against a hub named "Старт" with retention 48 and no PINs.
TEST(SettingsAPI, BodyMembersTable) {
  // One request body and the settings expected after it. For refused bodies these are the starting
  // values, which shows that a refusal changes nothing.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string hubName;
    int64_t retention;
    bool pin, adminPin;
    int64_t dpi;  // default resolution afterwards
  };
  // Leaving out retentionHours sets it to 0, as the first two rows show. Rows about other members
  // therefore send a negative value, which keeps the 48 and leaves only the tested member to
  // change.
  const Case cases[] = {
      {"empty object: retention off", "{}", 200, "Старт", 0, false, false, 300},
      {"null body is an empty object", "null", 200, "Старт", 0, false, false, 300},
      {"negative retention keeps", R"({"retentionHours":-1})", 200, "Старт", 48, false, false, 300},
      {"retention set", R"({"retentionHours":5,"hubName":" Офис "})", 200, "Офис", 5, false, false, 300},
      {"blank name keeps", R"({"hubName":" ","retentionHours":-5})", 200, "Старт", 48, false, false, 300},
      {"access pin set", R"({"accessPin":" 12 ","retentionHours":-1})", 200, "Старт", 48, true, false, 300},
      {"null pins change nothing", R"({"accessPin":null,"adminPin":null,"retentionHours":-1})", 200, "Старт", 48,
       false, false, 300},
      {"admin pin set", R"({"adminPin":"34","retentionHours":-1})", 200, "Старт", 48, false, true, 300},
      {"blank pin is no pin", R"({"adminPin":"   ","retentionHours":-1})", 200, "Старт", 48, false, false, 300},
      {"defaults normalised", R"({"defaultSettings":{"dpi":150},"retentionHours":-1})", 200, "Старт", 48, false,
       false, 150},
      {"null defaults keep", R"({"defaultSettings":null,"retentionHours":-1})", 200, "Старт", 48, false, false, 300},
      {"trailing text ignored", R"({"retentionHours":7} {"retentionHours":8})", 200, "Старт", 7, false, false, 300},
      {"retention as text", R"({"retentionHours":"24"})", 400, "Старт", 48, false, false, 300},
      {"retention fraction", R"({"retentionHours":1.5})", 400, "Старт", 48, false, false, 300},
      {"pin as number", R"({"accessPin":1234})", 400, "Старт", 48, false, false, 300},
      {"name as number", R"({"hubName":5})", 400, "Старт", 48, false, false, 300},
      {"defaults as text", R"({"defaultSettings":"a4"})", 400, "Старт", 48, false, false, 300},
      {"defaults member of another type", R"({"defaultSettings":{"dpi":"300"}})", 400, "Старт", 48, false, false,
       300},
      {"array body", "[]", 400, "Старт", 48, false, false, 300},
      {"empty body", "", 400, "Старт", 48, false, false, 300},
      {"broken JSON", R"({"hubName":)", 400, "Старт", 48, false, false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub per row, so a PIN or name set by one row cannot reach the next.
    Hub hub;
    // A new hub has retention 0. Starting from 48 makes "kept" and "switched off" give different
    // results.
    ASSERT_TRUE(hub.store->UpdateHubSettingsFull("Старт", std::nullopt, std::nullopt, 48, std::nullopt));
    auto r = hub.post("/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = parse(r.body);
    if (c.status == 200) {
      // The extra parentheses are needed: the preprocessor would otherwise split the macro
      // argument at the commas inside the braces.
      EXPECT_EQ(j, (json{{"hubName", c.hubName},
                         {"pinEnabled", c.pin},
                         {"adminPinEnabled", c.adminPin},
                         {"retentionHours", c.retention}}));
    } else {
      // Must be an ASSERT, because the next line reads the value as a string.
      ASSERT_TRUE(j["error"].is_string());
      EXPECT_FALSE(j["error"].get<std::string>().empty());
    }
    // Reads the store itself, since an error answer carries no settings and even a good one leaves
    // out the resolution.
    auto cfg = hub.store->GetConfig();
    EXPECT_EQ(cfg.HubName, c.hubName);
    EXPECT_EQ(cfg.RetentionHours, c.retention);
    EXPECT_EQ(!cfg.AccessPIN.empty(), c.pin);
    EXPECT_EQ(!cfg.AdminPIN.empty(), c.adminPin);
    EXPECT_EQ(cfg.DefaultSettings.DPI, c.dpi);
  }
}

TEST(SettingsAPI, ClearLogsEmptiesTheNextSnapshot) {
  Hub hub;
  // Puts at least one line into the log, so that the later empty list can only come from clearing.
  hub.log->Info("TEST", "строка");
  EXPECT_FALSE(hub.state()["logs"].empty());
  EXPECT_EQ(parse(hub.post("/api/logs/clear", "").body)["ok"], true);
  // Also requires that neither the clear call nor the reading of the state writes a log line of
  // its own.
  EXPECT_TRUE(hub.state()["logs"].empty());
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

TEST(Retention, CleanupTaskRemovesExpiredDocumentsAndBroadcasts) {
  HubOptions o;
  // With a pass every 50 ms, the 200 ms wait below spans several cleanup passes.
  o.server.cleanupEvery = std::chrono::milliseconds(50);
  Hub hub(o);
  hub.addProfile("p1", "Один");
  ASSERT_EQ(hub.post("/api/queue/enqueue", R"({"scannerId":"p1"})").status, 201);
  ASSERT_TRUE(hub.waitState([](const json& s) { return s["documents"].size() == 1; }));
  // Nothing expires while the retention is 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hub.state()["documents"].size(), 1u);

  // Subscribes while the document still exists, so the first frame shows it and its removal has to
  // arrive as a later frame.
  testhttp::Conn events(hub.port());
  ASSERT_TRUE(events.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(events.ReadUntil(got, "event: state", std::chrono::seconds(5)));

  // One hour of retention. The document is only seconds old, so it does not expire until the clock
  // is moved.
  ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", std::nullopt, std::nullopt, 1, std::nullopt));
  // Three hours ahead is 10800 s against a limit of 3600 s, well past it. The store then sees this
  // one fixed time, as the lambda holds a copy.
  int64_t later = nowSeconds() + 3 * 3600;
  hub.store->SetClockForTesting([later] { return later; });
  EXPECT_TRUE(hub.waitState([](const json& s) { return s["documents"].empty(); }));
  bool logged = false;
  // The message carries the number of removed documents, so the search also checks that it was 1.
  for (auto& l : hub.log->Lines())
    if (l.find("[CLEANUP] Автоочистка удалила 1 устаревших документов") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // The stream got the snapshot without the document.
  bool pushed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pushed && std::chrono::steady_clock::now() < end) {
    // The result is not needed: a quiet 50 ms is no failure, and the loop has its own time limit.
    events.ReadSome(got, std::chrono::milliseconds(50));
    auto ev = testhttp::StateEvents(got);
    // The first frame is the snapshot from subscribing, so at least two are needed. Only the last
    // one is examined, as frames in between may still list the document.
    if (ev.size() >= 2 && parse(ev.back())["documents"].empty()) pushed = true;
  }
  EXPECT_TRUE(pushed);
}

}  // namespace
}  // namespace servertest
