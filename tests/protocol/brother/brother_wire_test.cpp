// Builders, readers and the record stream of the Brother driver, fed from memory.

#include <gtest/gtest.h>

#include "fake_brother.h"
#include "mem_conn.h"
#include "protocol/brother/brother.h"

namespace tolvane::protocol::brother {
namespace {

using brothertest::fakeJPEG;
using brothertest::imageBlocks;
using brothertest::MemConn;

// An unknown source code keeps its number in the text, so a log still shows what the device sent.
// Port 54921 is printed bare, while 9100 gets a TCP: prefix.
TEST(BrotherWire, SourceNamesAndPortLabels) {
  EXPECT_EQ(brotherSourceName(1), "АПД (лист обнаружен)");
  EXPECT_EQ(brotherSourceName(2), "Планшет (в АПД нет бумаги)");
  EXPECT_EQ(brotherSourceName(3), "АПД двусторонний (лист обнаружен)");
  EXPECT_EQ(brotherSourceName(7), "неизвестно (7)");
  EXPECT_EQ(brotherSourceName(-1), "неизвестно (-1)");
  EXPECT_EQ(brotherPortLabel(54921), "54921");
  EXPECT_EQ(brotherPortLabel(9100), "TCP:9100");
}

TEST(BrotherWire, FormatEscCmdForLog) {
  model::ScanSettings s;
  s.DPI = 300;
  s.ColorMode = "color";
  s.Source = "platen";
  s.PaperSize = "a4";
  // The command is built with real newlines and a raw 0x80 end byte. The log form must fit on one
  // line, so inner newlines become spaces, and ESC and 0x80 become printable escapes.
  std::string cmd = buildScanCommand(s, "CGRAY", {2480, 3508});
  EXPECT_EQ(formatEscCmdForLog(cmd),
            "\\x1bX R=300,300 M=CGRAY C=JPEG J=MID B=50 N=50 A=0,0,2480,3508 \\x80");
  // Blanks and newlines at both ends are trimmed, so a string of newlines alone becomes empty.
  EXPECT_EQ(formatEscCmdForLog("  \n\x1bR\n "), "\\x1bR");
  EXPECT_EQ(formatEscCmdForLog("\n\n"), "");
}

TEST(BrotherWire, LeaseQueryAndFixedCommands) {
  EXPECT_EQ(buildLeaseQuery(200, "CGRAY"), std::string("\x1bI\nR=200,200\nM=CGRAY\n\x80"));
  // D, A and F are hex digits, so writing them straight after \x1b or \x0a would extend the
  // escape. That is why these letters are spelled as \x44, \x41 and \x46.
  EXPECT_EQ(brotherDCommand(), std::string("\x1b\x44\x0a\x41\x44\x46\x0a\x80", 8));
  EXPECT_EQ(brotherNextPageRequest(), std::string("\x1b\x58\x0a\x80", 4));
  // Unlike the other commands here, cancel has no closing 0x80, so code that reads up to that byte
  // will not see an end.
  EXPECT_EQ(brotherCancelCommand(), std::string("\x1b\x52", 2));
  EXPECT_EQ(brotherModeName("color"), "CGRAY");
  EXPECT_EQ(brotherModeName("grayscale"), "GRAY64");
  EXPECT_EQ(brotherModeName("bw"), "GRAY64");
}

// One row of the command table. The lease is nullopt when the device gave none, and feedADF goes
// to brotherScanArea separately from the source name in the settings.
struct CommandCase {
  const char* name;
  int64_t dpi;
  const char* source;
  const char* paper;
  int64_t brightness, contrast;
  std::optional<brotherLease> lease;
  bool feedADF;
  std::string want;
};

TEST(BrotherWire, ScanCommandTable) {
  // Feeder rows share this lease. With paper "auto" the width 2550 comes from the lease, but the
  // height becomes 4200 instead of the leased 3508. With "a4" the paper size decides, and 2480
  // stays below the leased width.
  brotherLease wide{300, 300, 1, 216, 2550, 297, 3508};
  // A4 is 210 x 297 mm, rounded to the nearest pixel: at 200 dpi 210 / 25.4 * 200 = 1653.5, so
  // 1654, and the height gives 2339. Brightness and contrast are shifted by 50, so -50 is sent as
  // 0, 10 as 60 and 50 as 100. Duplex adds a D=DUP line, which must stand before the closing 0x80.
  std::vector<CommandCase> cases = {
      {"a4 no lease", 300, "platen", "a4", 0, 0, std::nullopt, false,
       "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2480,3508\n\x80"},
      {"adf auto lease", 300, "adf", "auto", 0, 0, wide, true,
       "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2550,4200\n\x80"},
      {"adf a4 caps lease", 300, "adf", "a4", 0, 0, wide, true,
       "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2480,3508\n\x80"},
      {"brightness contrast", 200, "platen", "a4", -50, 50, std::nullopt, false,
       "\x1bX\nR=200,200\nM=CGRAY\nC=JPEG\nJ=MID\nB=0\nN=100\nA=0,0,1654,2339\n\x80"},
      {"duplex", 300, "adf_duplex", "auto", 10, -10, wide, true,
       "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=60\nN=40\nA=0,0,2550,4200\nD=DUP\n\x80"},
      {"lease flatbed height", 300, "platen", "auto", 0, 0, brotherLease{300, 300, 2, 216, 2550, 356, 4200},
       false, "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2550,4200\n\x80"},
  };
  for (const auto& c : cases) {
    model::ScanSettings s;
    s.DPI = c.dpi;
    s.Source = c.source;
    s.PaperSize = c.paper;
    s.Brightness = c.brightness;
    s.Contrast = c.contrast;
    s.ColorMode = "color";
    EXPECT_EQ(buildScanCommand(s, "CGRAY", brotherScanArea(c.lease, s, c.feedADF)), c.want) << c.name;
  }
}

TEST(BrotherWire, LeaseReplyParsing) {
  activity::Logger log(50);
  // The literal is split after \x02 because the digits of 300 would otherwise join the hex escape.
  // Leading control bytes, the trailing CR LF and 0x80, and spaces around a number must not
  // disturb the fields.
  auto l = parseLeaseReply("\x01\x02" "300,300,1, 216 ,2550,297,3508\r\n\x80", &log);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (brotherLease{300, 300, 1, 216, 2550, 297, 3508}));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("Lease \\x1bI: 300,300,1, 216 ,2550,297,3508 -> wScanSource=1 "
                                    "(АПД (лист обнаружен))"),
            std::string::npos);

  // A bad field does not reject the reply: "x" and the number too large for 64 bits both become 0,
  // "+2" reads as 2, a negative value is kept, and the eighth field is ignored.
  auto bad = parseLeaseReply("300,x,+2,99999999999999999999,-4,5,6,extra", nullptr);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (brotherLease{300, 0, 2, 0, -4, 5, 6}));

  // Six fields are too few for a lease, but the reply is still logged so that the device's answer
  // can be seen.
  EXPECT_FALSE(parseLeaseReply("300,300,1,216,2550,297", &log));
  EXPECT_NE(log.Lines().back().find("Lease \\x1bI: 300,300,1,216,2550,297"), std::string::npos);
  EXPECT_FALSE(parseLeaseReply("", nullptr));
}

TEST(BrotherWire, ReadASCIILine) {
  MemConn c;
  // Both carriage returns before the newline are dropped with it. The last chunk has no newline at
  // all, so only the end of the stream finishes that line.
  c.Data("+OK 030\r\r\nnext\n").Data("tail");
  BufReader r(c, 4);
  EXPECT_EQ(readASCIILine(r).value(), "+OK 030");
  EXPECT_EQ(readASCIILine(r).value(), "next");
  EXPECT_EQ(readASCIILine(r).value(), "tail");  // the end drops the error
  EXPECT_FALSE(readASCIILine(r).has_value());   // nothing read: an error
}

TEST(BrotherWire, ReadASCIILineIsBounded) {
  MemConn c;
  // With no newline in the data, the reader stops at the limit and returns what it has as a value;
  // an overlong line is cut, not refused.
  c.Data(std::string(kMaxLineBytes + 10, 'a'));
  BufReader r(c, 4096);
  EXPECT_EQ(readASCIILine(r).value().size(), kMaxLineBytes);
}

// Two levels of success are kept apart: wantOk means the exchange worked, wantLease that the
// answer held a usable lease. An empty wantErr on a failing row leaves the error text unchecked.
struct LeaseCase {
  const char* name;
  std::string reply;
  bool wantOk;
  bool wantLease;
  std::string wantErr;
};

TEST(BrotherWire, QueryLeaseTable) {
  std::string body = "300,300,2,216,2550,297,3508";
  // A reply is either a text line or a 0x00 byte, a little-endian 16-bit length and the body; here
  // the body is 27 bytes, sent as 1B 00. The 513-byte row carries its whole body, so only the
  // length can cause the refusal. The last row announces 40 bytes but delivers 27, which is an
  // error and not a partial lease.
  std::vector<LeaseCase> cases = {
      {"text line", body + "\n", true, true, ""},
      {"length prefixed", std::string("\x00", 1) + brothertest::le16(body.size()) + body, true, true, ""},
      {"length 0", std::string("\x00\x00\x00", 3), false, false, "invalid lease length 0"},
      {"length 513", std::string("\x00", 1) + brothertest::le16(513) + std::string(513, '1'), false, false,
       "invalid lease length 513"},
      {"six fields", "300,300,2,216,2550,297\n", true, false, ""},
      {"short body", std::string("\x00", 1) + brothertest::le16(40) + body, false, false, ""},
  };
  for (const auto& c : cases) {
    MemConn conn;
    conn.Data(c.reply);
    BufReader r(conn, 4096);
    auto res = queryBrotherLease(r, conn, 300, "GRAY64", nullptr);
    EXPECT_EQ(conn.written, std::string("\x1bI\nR=300,300\nM=GRAY64\n\x80")) << c.name;
    // This must stop the test on a mismatch, because the lines below read either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(res.has_value(), c.wantOk) << c.name;
    if (c.wantOk) {
      EXPECT_EQ(res->has_value(), c.wantLease) << c.name;
    } else if (!c.wantErr.empty()) {
      EXPECT_EQ(res.error().Text(), c.wantErr) << c.name;
    }
  }
}

TEST(BrotherWire, QueryLeaseWriteFailure) {
  MemConn conn;
  conn.FailWrites = true;
  BufReader r(conn, 64);
  // A query that could not be sent is an error, distinct from a reply without a lease.
  EXPECT_FALSE(queryBrotherLease(r, conn, 300, "CGRAY", nullptr).has_value());
}

TEST(BrotherWire, DocInADF) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool want;
  } cases[] = {{"0x80", std::string("\x80\x00", 2), true},
               {"other byte", std::string("\x81"), false},
               {"silent", std::nullopt, false}};
  for (const auto& c : cases) {
    MemConn conn;
    // A row without an answer queues a time-out, and silence counts as no document in the feeder.
    if (c.answer) conn.Data(*c.answer);
    else conn.Timeout();
    BufReader r(conn, 64);
    activity::Logger log(10);
    EXPECT_EQ(queryBrotherDocInADF(&conn, r, &log), c.want) << c.name;
    EXPECT_EQ(conn.written, brotherDCommand()) << c.name;
    ASSERT_TRUE(conn.readDeadline) << c.name;
    // The deadline outlives the call on the connection. If the query left a short one behind,
    // later reads would inherit it.
    EXPECT_GT(*conn.readDeadline - Clock::now(), std::chrono::seconds(100)) << c.name;  // set back to 120 s
  }
  MemConn unused;
  BufReader r0(unused, 8);
  // A null connection gives false, and the null logger must be tolerated too.
  EXPECT_FALSE(queryBrotherDocInADF(nullptr, r0, nullptr));
}

// ---- the record stream ----

model::ScanSettings settingsFor(const char* source, int64_t maxPages = 0) {
  // The default maxPages of 0 means the caller sets no limit; the feeder then stops at the
  // driver's own 100 pages.
  model::ScanSettings s;
  s.Source = source;
  s.DPI = 300;
  s.MaxPages = maxPages;
  s.Normalize();
  return s;
}

// All that one run leaves behind: the outcome, the pages and status texts passed to the callbacks,
// and the bytes the driver wrote.
struct StreamRun {
  model::ScanOutcome out;
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> status;
  std::string written;
};

StreamRun runStream(MemConn& conn, const model::ScanSettings& s, const brotherTimings& t = {}) {
  StreamRun run;
  model::ProgressCallbacks cb;
  // Each page is copied and accepted, so tests can compare the delivered pages with the count in
  // the outcome.
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    run.pages.push_back(p);
    return Ok();
  };
  cb.OnStatus = [&](const std::string& st) { run.status.push_back(st); };
  BufReader r(conn, 32768);
  run.out = readBrotherStream(Context::Background(), conn, r, cb, nullptr, s, t);
  run.written = conn.written;
  return run;
}

TEST(BrotherStream, HundredPageLimitForFeederWithoutMaxPages) {
  std::string stream;
  // Byte 0x81 ends a page, and only the first block of the whole job is marked as first. Each page
  // is 156 bytes (4 + 150 + 2), enough not to be dropped as too small. The 101st page shows that
  // the limit ends the scan as a success.
  for (int i = 0; i < 101; ++i) stream += imageBlocks(fakeJPEG(150, i), 12, false, i == 0, 4000) + "\x81";
  MemConn conn;
  conn.Data(stream);
  auto run = runStream(conn, settingsFor("adf", 0));
  EXPECT_TRUE(run.out.Ok());
  EXPECT_EQ(run.out.Pages, 100);
  EXPECT_EQ(run.pages.size(), 100u);
  EXPECT_EQ(run.pages.back().PageNumber, 100);
}

TEST(BrotherStream, SmallBufferAtPageEndIsDropped) {
  // 100 bytes: not a page. Then a real one.
  std::string tiny(100, '\x10');
  // The buffer starts with the JPEG marker, so it is dropped for its size and not for its
  // signature.
  tiny[0] = '\xFF';
  tiny[1] = '\xD8';
  std::string page = fakeJPEG(300);
  MemConn conn;
  conn.Data(imageBlocks(tiny, 12, false, true, 50) + "\x81" + imageBlocks(page, 12, false, false, 50) + "\x80");
  auto run = runStream(conn, settingsFor("adf"));
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  ASSERT_EQ(run.out.Pages, 1);
  EXPECT_EQ(run.pages[0].Data, page);
  // A dropped buffer uses up no page number.
  EXPECT_EQ(run.pages[0].PageNumber, 1);
}

TEST(BrotherStream, EndOfStreamCases) {
  {
    MemConn conn;  // nothing at all
    auto run = runStream(conn, settingsFor("platen"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Err->Text(), "сканер 54921 не передал страниц");
  }
  {
    MemConn conn;  // a page, then the device just closes
    std::string page = fakeJPEG(500);
    // No 0x81 or 0x80 follows the 506 bytes, sent as eight blocks, so the close itself must
    // deliver the buffered page.
    conn.Data(imageBlocks(page, 12, false, true, 64));
    auto run = runStream(conn, settingsFor("platen"));
    ASSERT_TRUE(run.out.Ok());
    ASSERT_EQ(run.pages.size(), 1u);
    EXPECT_EQ(run.pages[0].Data, page);
  }
  {
    MemConn conn;  // end of job without a page
    // The zero, newline and carriage return before 0x80 are skipped. The explicit length keeps the
    // leading zero from ending the string.
    conn.Data(std::string("\x00\n\r\x80", 4));
    auto run = runStream(conn, settingsFor("platen"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Err->Text(), "сканер 54921 не передал страниц");
    EXPECT_FALSE(IsDeviceStateError(*run.out.Err));
  }
}

TEST(BrotherStream, PageOverTheLimitFailsTheScan) {
  brotherTimings t;
  // The page has 10006 bytes in blocks of 1000, so the fifth block takes the total past 4096, long
  // before the page end.
  t.MaxPageBytes = 4096;
  MemConn conn;
  conn.Data(imageBlocks(fakeJPEG(10000), 12, false, true, 1000) + "\x81");
  auto run = runStream(conn, settingsFor("platen"), t);
  ASSERT_FALSE(run.out.Ok());
  EXPECT_NE(run.out.Err->Text().find("превышает"), std::string::npos);
  EXPECT_EQ(run.out.Pages, 0);
}

TEST(BrotherStream, OnPageErrorEndsTheScan) {
  MemConn conn;
  conn.Data(imageBlocks(fakeJPEG(300), 12, false, true, 100) + "\x81" +
            imageBlocks(fakeJPEG(300), 12, false, false, 100) + "\x81");
  model::ProgressCallbacks cb;
  // The callback's error must reach the outcome with its text unchanged. A second page is queued,
  // so the stream has not simply run out.
  cb.OnPage = [](const model::ScannedPage&) -> Result<void> { return Fail("диск заполнен"); };
  BufReader r(conn, 1024);
  auto out = readBrotherStream(Context::Background(), conn, r, cb, nullptr, settingsFor("adf"));
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "диск заполнен");
}

TEST(BrotherStream, TimeoutsAfterAPage) {
  std::string page = fakeJPEG(300);
  {
    // Silence after the page: one next-page request, then silence ends the job.
    MemConn conn;
    conn.Data(imageBlocks(page, 12, false, true, 100) + "\x81").Timeout().Timeout().Timeout();
    auto run = runStream(conn, settingsFor("adf"));
    ASSERT_TRUE(run.out.Ok());
    EXPECT_EQ(run.out.Pages, 1);
    // Comparing everything written with a single request also proves that the request is not
    // repeated.
    EXPECT_EQ(run.written, brotherNextPageRequest());
  }
  {
    // The request cannot be written: the pages so far.
    MemConn conn;
    conn.FailWrites = true;
    conn.Data(imageBlocks(page, 12, false, true, 100) + "\x81").Timeout();
    auto run = runStream(conn, settingsFor("adf"));
    ASSERT_TRUE(run.out.Ok());
    EXPECT_EQ(run.out.Pages, 1);
  }
  {
    // Nothing delivered (a too-small page) and the request cannot be written:
    // still a failed scan, never an empty success.
    MemConn conn;
    conn.FailWrites = true;
    conn.Data(imageBlocks(std::string(60, '\x10'), 12, false, true, 100) + "\x81").Timeout().Timeout();
    auto run = runStream(conn, settingsFor("adf"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Err->Text(), "сканер 54921 не передал страниц");
  }
  {
    // A time-out inside a page is a read error, the page so far is lost.
    MemConn conn;
    // The second page has data but no 0x81, which makes this silence an error, unlike silence
    // between pages. The first page was already delivered, so the count stays 1 although the scan
    // fails.
    conn.Data(imageBlocks(page, 12, false, true, 100) + "\x81" + imageBlocks(page, 12, false, false, 100))
        .Timeout();
    auto run = runStream(conn, settingsFor("adf"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Pages, 1);
    EXPECT_TRUE(run.out.Err->Text().starts_with("ошибка чтения потока 54921: ")) << run.out.Err->Text();
  }
  {
    // A transport failure before any page.
    MemConn conn;
    // A broken connection is reported as a read error, while a plain end of stream without pages
    // gets the "no pages" message.
    conn.Fail();
    auto run = runStream(conn, settingsFor("adf"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_TRUE(run.out.Err->Text().starts_with("ошибка чтения потока 54921: "));
  }
}

TEST(BrotherStream, DeadlinesFollowThePageState) {
  // After a page end (no request yet) the limit is 4 s.
  MemConn conn;
  conn.Data(imageBlocks(fakeJPEG(300), 12, false, true, 100) + "\x81");
  BufReader r(conn, 32768);
  // The callbacks are left empty and the logger is null, so the reader must check both before use.
  auto out = readBrotherStream(Context::Background(), conn, r, {}, nullptr, settingsFor("adf"));
  ASSERT_TRUE(out.Ok());
  ASSERT_TRUE(conn.readDeadline);
  auto left = *conn.readDeadline - Clock::now();
  // The stream ends right after the page, so the deadline left on the connection is the one for
  // waiting between pages. The lower bound allows one second for the test's own running time.
  EXPECT_LE(left, std::chrono::seconds(4));
  EXPECT_GT(left, std::chrono::seconds(3));
}

TEST(BrotherStream, CancelledContext) {
  MemConn conn;
  conn.Data(imageBlocks(fakeJPEG(300), 12, false, true, 100) + "\x81");
  Context ctx = Context::Background().WithCancel();
  // Cancelled before reading starts: the complete page waiting in the connection must not turn the
  // scan into a success.
  ctx.Cancel();
  BufReader r(conn, 1024);
  auto out = readBrotherStream(ctx, conn, r, {}, nullptr, settingsFor("adf"));
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  // The cancellation must stay recognisable by kind, not only by its message.
  EXPECT_TRUE(IsCanceled(*out.Err));
}

}  // namespace
}  // namespace tolvane::protocol::brother
