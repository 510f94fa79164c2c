// The Brother driver against a fake device on a loopback address.

#include <gtest/gtest.h>

#include <thread>

#include "fake_brother.h"
#include "protocol/brother/brother.h"
#include "protocol/drivers.h"

namespace tolvane::protocol::brother {
namespace {

using namespace std::chrono_literals;
using brothertest::FakeBrother;
using brothertest::fakeJPEG;
using brothertest::imageBlocks;
using brothertest::kFakeAddr;
using brothertest::le16;
using brothertest::Peer;

// The third field tells where the device will take the sheet from: 2 is the flatbed, 1 and 3 mean
// paper in the feeder. The fourth and sixth fields are the width and height in millimetres, which
// the probe turns into thousandths of an inch: 216 gives 8504 and 297 gives 11693.
const std::string kLeaseFlatbed = "300,300,2,216,2550,297,3508\n";
const std::string kLeaseADF = "300,300,1,216,2550,297,3508\n";
// One field short of a full lease, so the driver must treat it as if no lease had come.
const std::string kLeaseSix = "300,300,2,216,2550,297\n";
// The whole request for another sheet: a scan command with no parameters between ESC X and the
// closing 0x80.
const std::string kNextPage = "\x1bX\n\x80";

// Short limits, so that the tests in which the device stays silent end quickly. AfterPageEnd and
// NextPage add up to one second, well within the five seconds that the fake device waits for the
// close in the silence test.
brotherTimings fastTimings() {
  brotherTimings t;
  t.ProbeConnect = 1s;
  t.ProbeSession = 1500ms;
  t.ScanConnect = 1s;
  t.Session = 5s;
  t.DCommand = 300ms;
  t.ByteArrival = 3s;
  t.AfterPageEnd = 300ms;
  t.NextPage = 700ms;
  t.NextPageWrite = 1s;
  return t;
}

// The usual device: greeting, lease, optional D answer, then the stream for
// the scan command, then `after`.
struct Device {
  // The defaults describe an idle device with nothing in the feeder. A lease or dAnswer without a
  // value means that the device reads the command and stays silent, which is not the same as
  // sending an empty answer.
  std::string greeting = "+OK 030\r\n";
  std::optional<std::string> lease = kLeaseFlatbed;
  std::optional<std::string> dAnswer;
  std::string stream;
  // Runs inside the device script, so whatever it captures by reference must outlive the
  // FakeBrother. The tests declare those variables before the fake device for this reason.
  std::function<void(Peer&)> after;

  FakeBrother::Script Script() const {
    // The script works on a copy, so it does not depend on the Device staying alive, and changes
    // made to the Device after this call have no effect on it.
    Device d = *this;
    return [d](Peer& p) {
      p.Send(d.greeting);
      std::string cmd = p.ReadCommand();
      // The lease and D steps are optional. Each one reads the next command only if its own was
      // seen, so the same script serves jobs that skip the D command.
      if (cmd.starts_with("\x1bI")) {
        if (d.lease) p.Send(*d.lease);
        cmd = p.ReadCommand();
      }
      if (cmd.starts_with("\x1b" "D")) {
        if (d.dAnswer) p.Send(*d.dAnswer);
        cmd = p.ReadCommand();
      }
      // A driver that gives up after the lease or the D answer sends no scan command, and then no
      // stream may go out.
      if (!cmd.starts_with("\x1bX")) return;
      p.Send(d.stream);
      if (d.after) d.after(p);
    };
  }
};

// The commands a connection carried, split after each 0x80; what follows the
// last 0x80 (ESC "R") is the last element.
std::vector<std::string> commands(const std::string& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : bytes) {
    cur += c;
    // The cast matters where char is signed: there the byte 0x80 reads as -128 and would never
    // equal 0x80.
    if (static_cast<unsigned char>(c) == 0x80) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// What one scan left behind on both sides: the result, pages, status texts and log from the
// driver, and in cmds the commands that the device received.
struct ScanRun {
  model::ScanOutcome out;
  std::vector<model::ScannedPage> pages;
  std::vector<std::string> status;
  std::vector<std::string> cmds;
  activity::Logger log{200};
};

// Runs one job against the fake device from connect to result. The record carries only the address
// and the port, so everything else the driver knows must come from the settings or the device's
// answers.
void runScan(ScanRun& run, FakeBrother& dev, model::ScanSettings s, const brotherTimings& t = fastTimings(),
             Context ctx = Context::Background()) {
  model::ScannerInfo rec;
  rec.IP = kFakeAddr;
  rec.NativePort = dev.Port();
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    run.pages.push_back(p);
    return Ok();
  };
  cb.OnStatus = [&](const std::string& st) { run.status.push_back(st); };
  run.out = scanBrotherNative(ctx, rec, s, cb, &run.log, t);
  // The commands are fetched only once the fake device reports a connection; without one, cmds
  // stays empty and the size checks in the tests fail.
  if (dev.WaitConnections(1)) run.cmds = commands(dev.Connections().at(0));
}

// Brightness and contrast keep their defaults, which show up as B=50 and N=50 in the expected
// commands.
model::ScanSettings settings(const char* source, int64_t maxPages = 0, const char* paper = "a4") {
  model::ScanSettings s;
  s.Source = source;
  s.DPI = 300;
  s.ColorMode = "color";
  s.PaperSize = paper;
  s.MaxPages = maxPages;
  return s;
}

// Looks for a part of a line, so the tests need not know what else the logger puts on it.
bool hasLine(const activity::Logger& log, std::string_view part) {
  for (const auto& l : log.Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// ---- probe ----

struct ProbeCase {
  const char* name;
  std::string greeting;
  std::optional<std::string> lease;
  // Whether the probe must recognise the device. A busy one still counts as found, only with
  // another status.
  bool want;
  std::string status;  // with {} for the port label
  bool adf;
  // Zero means that the probe left the size unset, because the lease was missing or short or gave
  // a value out of range.
  int64_t width1000, height1000;
};

TEST(BrotherProbe, Table) {
  // The sizes in the leases sit on the edges of the accepted range: 50, 400 and 500 millimetres
  // are ignored, while 51 is taken and gives 2008 thousandths. A full lease marks the feeder as
  // supported even when the sensor reports the flatbed; a six-field or silent one does not.
  std::vector<ProbeCase> cases = {
      {"ready, sheet in ADF", "+OK 030\r\n", kLeaseADF, true, "Готов ({}, лист в АПД)", true, 8504, 11693},
      {"ready, flatbed", "+OK\n", "300,300,2,50,2550,500,3508\n", true, "Готов ({})", true, 0, 0},
      {"edges", "+OK\n", "300,300,3,400,2550,51,3508\n", true, "Готов ({}, лист в АПД)", true, 0, 2008},
      {"six-field lease", "+OK\n", kLeaseSix, true, "Готов ({})", false, 0, 0},
      {"silent lease", "+OK\n", std::nullopt, true, "Готов ({})", false, 0, 0},
      {"busy", "-NG 401\r\n", std::nullopt, true, "Занят ({})", false, 0, 0},
      {"other protocol", "HTTP/1.0 400 Bad Request\r\n", std::nullopt, false, "", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::string greeting = c.greeting;
    std::optional<std::string> lease = c.lease;
    FakeBrother dev([&](Peer& p) {
      p.Send(greeting);
      std::string cmd = p.ReadCommand(2000ms);
      if (cmd.starts_with("\x1bI") && lease) p.Send(*lease);
      // The device holds the connection open until the driver closes it, so a silent lease is seen
      // as silence and not as a dropped connection.
      p.ReadUntilClosed(3000ms);
    });
    ASSERT_TRUE(dev.Ok());
    model::ScannerInfo rec;
    activity::Logger log(20);
    bool got = probeBrotherNative(Context::Background(), kFakeAddr, dev.Port(), rec, &log, fastTimings());
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_TRUE(dev.WaitConnections(1)) << c.name;
    std::string label = "TCP:" + std::to_string(dev.Port());
    // A port that speaks another protocol must leave the native flag unset; the remaining checks
    // apply only to a recognised device.
    if (!c.want) {
      EXPECT_FALSE(rec.HasNative54921) << c.name;
      continue;
    }
    EXPECT_TRUE(rec.HasNative54921) << c.name;
    EXPECT_EQ(rec.NativePort, dev.Port()) << c.name;
    // The pattern comes from the table at run time, so fmt cannot check it at compile time and
    // needs the runtime wrapper.
    EXPECT_EQ(rec.StatusText, fmt::format(fmt::runtime(c.status), label)) << c.name;
    EXPECT_EQ(rec.SupportsADF, c.adf) << c.name;
    EXPECT_EQ(rec.MaxPlatenWidth1000, c.width1000) << c.name;
    EXPECT_EQ(rec.MaxPlatenHeight1000, c.height1000) << c.name;
    EXPECT_TRUE(hasLine(log, fmt::format("TCP {}:{} -> {}", kFakeAddr, dev.Port(),
                                         c.greeting.substr(0, c.greeting.find_first_of("\r\n")))))
        << c.name;
    auto cmds = commands(dev.Connections()[0]);
    if (c.greeting.starts_with("+OK")) {
      ASSERT_FALSE(cmds.empty()) << c.name;
      // The probe asks for its lease at 200 dpi, whereas a scan asks at the resolution of the job.
      EXPECT_EQ(cmds[0], "\x1bI\nR=200,200\nM=CGRAY\n\x80") << c.name;
    } else {
      EXPECT_TRUE(cmds.empty()) << c.name;  // a busy device is asked nothing
    }
  }
}

TEST(BrotherProbe, BusyOnTheDefaultPortAndKeepsStatus) {
  FakeBrother dev([](Peer& p) { p.Send("-NG\r\n"); }, kDefaultPort);
  // This test needs one fixed port. If another program holds it, nothing can be said about the
  // driver, so the test is skipped and not failed.
  if (!dev.Ok()) GTEST_SKIP() << "port 54921 on " << kFakeAddr << " is taken";
  model::ScannerInfo rec;
  // Port 0 stands for the default port, and the driver writes the real number into the record. On
  // that port the status shows the bare number, while other ports appear with a TCP prefix.
  EXPECT_TRUE(ProbeBrotherNative(Context::Background(), kFakeAddr, 0, rec, nullptr));
  EXPECT_EQ(rec.StatusText, "Занят (54921)");
  EXPECT_EQ(rec.NativePort, 54921);
}

TEST(BrotherProbe, ExistingStatusIsKeptWhenReady) {
  FakeBrother dev([](Peer& p) {
    p.Send("+OK\n");
    p.ReadCommand(2000ms);
    p.Send(kLeaseSix);
  });
  model::ScannerInfo rec;
  // A status that is already set, here by another protocol, must survive a successful probe.
  rec.StatusText = "Готов (WSD)";
  EXPECT_TRUE(probeBrotherNative(Context::Background(), kFakeAddr, dev.Port(), rec, nullptr, fastTimings()));
  EXPECT_EQ(rec.StatusText, "Готов (WSD)");
}

// Gives a port on which nothing listens any more: the number is read before the destructor of tmp
// runs, and the caller then gets a failed connect.
int closedPort() {
  FakeBrother tmp([](Peer&) {});
  return tmp.Port();  // closed when tmp goes
}

TEST(BrotherProbe, NothingListening) {
  int port = closedPort();
  model::ScannerInfo rec;
  EXPECT_FALSE(probeBrotherNative(Context::Background(), kFakeAddr, port, rec, nullptr, fastTimings()));
  EXPECT_FALSE(rec.HasNative54921);
}

// ---- scan: greeting and lease decisions ----

TEST(BrotherScan, GreetingFailures) {
  {
    // A refusal with -NG is a state of the device, and its text goes into the message without the
    // line end. The other failures below concern the connection or the protocol, and the two of
    // them that check IsDeviceStateError expect false.
    Device d;
    d.greeting = "-NG 1\r\n";
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings("platen"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Err->Text(), "сканер занят (-NG 1)");
    EXPECT_TRUE(IsDeviceStateError(*run.out.Err));
  }
  {
    Device d;
    d.greeting = "HELLO\n";
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings("platen"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_EQ(run.out.Err->Text(), "неожиданный ответ 54921: HELLO");
    EXPECT_FALSE(IsDeviceStateError(*run.out.Err));
  }
  {
    // The connection opens but closes before any greeting, which must read differently from a
    // failed connect.
    FakeBrother dev([](Peer& p) { p.Close(); });
    ScanRun run;
    runScan(run, dev, settings("platen"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_TRUE(run.out.Err->Text().starts_with("сканер 54921 закрыл соединение: ")) << run.out.Err->Text();
  }
  {
    // There is no device to connect to, so the driver is called directly instead of through
    // runScan. Empty callbacks and a null logger must be accepted.
    model::ScannerInfo rec;
    rec.IP = kFakeAddr;
    rec.NativePort = closedPort();
    auto out = scanBrotherNative(Context::Background(), rec, settings("platen"), {}, nullptr, fastTimings());
    ASSERT_FALSE(out.Ok());
    EXPECT_TRUE(out.Err->Text().starts_with("ошибка подключения 54921: ")) << out.Err->Text();
    EXPECT_FALSE(IsDeviceStateError(*out.Err));
  }
}

TEST(BrotherScan, FlatbedCommandWithoutLease) {
  Device d;
  d.lease = kLeaseSix;  // six fields: no lease, A4 defaults
  std::string page = fakeJPEG(3000);
  // The stream goes from the last image block straight to the end of the job, with no page end
  // between them. The driver must still deliver the page it has collected.
  d.stream = imageBlocks(page, 12, false, true, 512) + "\x80";
  FakeBrother dev(d.Script());
  ScanRun run;
  auto s = settings("platen");
  s.Brightness = -50;
  s.Contrast = 50;
  runScan(run, dev, s);
  // GoogleTest evaluates the streamed text only when the check fails, so Err is not touched after
  // a successful scan.
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(run.pages[0].Data, page);
  EXPECT_EQ(run.pages[0].MimeType, "image/jpeg");
  EXPECT_EQ(run.pages[0].PageNumber, 1);
  EXPECT_EQ(run.pages[0].DPI, 300);
  EXPECT_EQ(run.pages[0].UsedProtocol, "brother_native");
  // A flatbed job sends just the lease request and the scan command; the D command belongs to
  // feeder jobs.
  ASSERT_EQ(run.cmds.size(), 2u);
  EXPECT_EQ(run.cmds[0], "\x1bI\nR=300,300\nM=CGRAY\n\x80");
  // Brightness and contrast go out shifted by 50, so -50 becomes B=0 and 50 becomes N=100. The
  // area is A4 at 300 dpi, taken from the paper size because no usable lease came.
  EXPECT_EQ(run.cmds[1], "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=0\nN=100\nA=0,0,2480,3508\n\x80");
  std::string label = std::to_string(dev.Port());
  EXPECT_EQ(run.status, (std::vector<std::string>{"Подключение к Brother TCP:" + label + "...",
                                                  "Согласование параметров (Brother 54921)...",
                                                  "Сканирование с планшета (Brother Native 54921)..."}));
  // The log shows the control bytes as text and the line feeds as spaces, which keeps the command
  // on one line.
  EXPECT_TRUE(hasLine(run.log, "Отправка команды: \\x1bX R=300,300 M=CGRAY C=JPEG J=MID B=0 N=100 "
                               "A=0,0,2480,3508 \\x80"));
  EXPECT_TRUE(hasLine(run.log, "Получен маркер завершения задания (0x80 SCAN_EOF)"));
  EXPECT_TRUE(hasLine(run.log, "Страница #1 собрана: " + std::to_string(page.size()) + " байт (EOI=true)"));
}

TEST(BrotherScan, PaperInFeederForAFlatbedJob) {
  Device d;
  // The sensor reports a sheet in the feeder while the job asks for the flatbed. The driver must
  // stop before the scan command, since the device would pull in the sheet.
  d.lease = kLeaseADF;
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("platen"));
  ASSERT_FALSE(run.out.Ok());
  EXPECT_TRUE(IsDeviceStateError(*run.out.Err));
  EXPECT_EQ(run.out.Err->Text(),
            "в лотке АПД находится бумага (датчик Brother: АПД (лист обнаружен)). По протоколу Brother 54921 "
            "сканер всегда берёт лист из АПД, пока он в лотке — уберите бумагу из АПД для сканирования с "
            "планшета или выберите источник «АПД»");
  EXPECT_EQ(run.cmds.size(), 1u);  // the lease only, no scan command
  EXPECT_TRUE(hasLine(run.log, "Запрошен Планшет, но датчик Brother сообщает wScanSource=1 (АПД (лист обнаружен))"));
}

TEST(BrotherScan, FeederJobAsksTheDCommand) {
  std::string page = fakeJPEG(800);
  {
    Device d;  // lease says flatbed, D says paper: scan from the feeder
    // The sensor field and the D answer disagree here, and the one-byte answer 0x80 wins: there is
    // paper, so the job goes on.
    d.dAnswer = std::string("\x80");
    // The page ends with 0x81, then 0xC2 reports an empty feeder. After a delivered page that is
    // the normal end of the job.
    d.stream = imageBlocks(page, 12, false, true, 300) + "\x81\xC2";
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings("adf", 0, "auto"));
    ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
    EXPECT_EQ(run.out.Pages, 1);
    ASSERT_EQ(run.cmds.size(), 3u);
    EXPECT_EQ(run.cmds[1], std::string("\x1b\x44\x0a\x41\x44\x46\x0a\x80", 8));
    // With automatic paper the feeder area is 2550 by 4200 dots, which is 8.5 by 14 inches at 300
    // dpi and so longer than A4.
    EXPECT_EQ(run.cmds[2], "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2550,4200\n\x80");
    EXPECT_TRUE(hasLine(run.log, "D-Command \\x1bD\\nADF -> 1 байт [0x80]"));
    EXPECT_TRUE(hasLine(run.log, "D-Command (\\x1bD\\nADF) подтвердил наличие документа в АПД"));
  }
  {
    // Without an answer to D the driver falls back on the lease, which says flatbed, and reports
    // the missing paper as a device state.
    Device d;  // D silent: no paper
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings("adf"));
    ASSERT_FALSE(run.out.Ok());
    EXPECT_TRUE(IsDeviceStateError(*run.out.Err));
    EXPECT_EQ(run.out.Err->Text(),
              "в автоподатчике (АПД) нет бумаги — датчик сканера Brother сообщает «Планшет» (wScanSource=2). "
              "Вставьте лист в лоток АПД до упора или переключите источник на «Планшет»");
    EXPECT_TRUE(hasLine(run.log, "D-Command \\x1bD\\nADF: нет ответа ("));
    EXPECT_EQ(run.cmds.size(), 2u);  // lease and D, no scan command
  }
}

TEST(BrotherScan, DuplexWithPaperInFeeder) {
  Device d;
  // Sensor value 3 counts as paper in the feeder, just like 1.
  d.lease = "300,300,3,216,2550,297,3508\n";
  d.stream = imageBlocks(fakeJPEG(400, 1), 12, true, true, 100) + "\x81" +
             imageBlocks(fakeJPEG(400, 2), 12, true, false, 100) + "\x81\x80";
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf_duplex", 0, "auto"));
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 2);
  ASSERT_EQ(run.cmds.size(), 2u);  // no D command: the sensor already saw paper
  EXPECT_EQ(run.cmds[1],
            "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2550,4200\nD=DUP\n\x80");
  // The driver announces the next page as soon as one ends, before it knows whether another
  // follows. Two delivered pages therefore leave a status for page 3.
  EXPECT_EQ(run.status.back(), "Сканирование страницы 3 (АПД / 54921)...");
}

// ---- scan: the record stream ----

TEST(BrotherScan, FirstBlockHeaders) {
  // The first image block can carry a header of 11 or 12 bytes, with or without the varWrap form,
  // and the driver has to work out which from the data alone.
  struct Case {
    int header;
    bool varWrap;
  } cases[] = {{12, false}, {12, true}, {11, false}, {11, true}};
  for (auto c : cases) {
    std::string page = fakeJPEG(5000, static_cast<unsigned>(c.header));
    Device d;
    d.stream = imageBlocks(page, c.header, c.varWrap, true, 700) + "\x80";
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings("platen"));
    std::string name = std::to_string(c.header) + (c.varWrap ? " varWrap" : "");
    ASSERT_TRUE(run.out.Ok()) << name << ": " << run.out.Err->Text();
    ASSERT_EQ(run.pages.size(), 1u) << name;
    // The comparison is byte for byte: a header size off by one would leave a stray byte in the
    // image or swallow a real one.
    EXPECT_EQ(run.pages[0].Data, page) << name;
    EXPECT_TRUE(hasLine(run.log, fmt::format("Калибровка 0x64: headerSize={} varWrap={} hdr=", c.header,
                                             c.varWrap)))
        << name;
  }
}

// One device stream and its expected outcome. Pages and error are independent: a job can fail and
// still have delivered the pages that came before the failure.
struct RecordCase {
  const char* name;
  const char* source;
  int64_t maxPages;
  std::string stream;
  int64_t wantPages;
  std::string wantErr;  // empty: success
  bool deviceState;
};

TEST(BrotherScan, RecordTable) {
  std::string p1 = fakeJPEG(600, 1), p2 = fakeJPEG(600, 2), p3 = fakeJPEG(600, 3);
  // Only the first block of a job has the special header, so pages after the first are built with
  // the flag off.
  auto first = [](const std::string& p) { return imageBlocks(p, 12, false, true, 200); };
  auto later = [](const std::string& p) { return imageBlocks(p, 12, false, false, 200); };
  // One page cut in two after 300 bytes. The bytes 0x84 and 0x85 each take the following byte with
  // them, so the 0x81 and 0x80 right after them are not a page end or a job end. Read as markers,
  // they would cut the page at 300 bytes. Only the final 0x81 ends it.
  std::string statusPairs = imageBlocks(p1.substr(0, 300), 12, false, true, 200) + "\x84\x81" +
                            imageBlocks(p1.substr(300), 12, false, false, 200) + "\x85\x80" + "\x81";
  // The same byte can mean different things: 0xC2 is an error before the first page and a plain
  // end after it. A cancel byte is an error even after a page. Zero, line feed and carriage return
  // before a record are skipped. A flatbed job stops after one page and a limited job at its
  // limit, although more pages are waiting in the stream.
  std::vector<RecordCase> cases = {
      {"ADF empty first", "adf", 0, "\xC2", 0, "в автоподатчике нет бумаги (0xC2)", true},
      {"ADF empty after two", "adf", 0, first(p1) + "\x81" + later(p2) + "\x81\xC2", 2, "", false},
      {"cancelled on device", "adf", 0, first(p1) + "\x81\x83", 1, "сканирование отменено на МФУ (0x83)", true},
      {"cancelled 0xE3", "adf", 0, "\xE3", 0, "сканирование отменено на МФУ (0xE3)", true},
      {"device timeout", "platen", 0, std::string("\x00\n\r", 3) + "\xC4", 0, "таймаут сканера Brother (0xC4)",
       true},
      {"status pairs", "platen", 0, statusPairs, 1, "", false},
      {"flatbed stops at first page", "platen", 0, first(p1) + "\x81" + later(p2) + "\x81\x80", 1, "", false},
      {"max pages", "adf", 2, first(p1) + "\x81" + later(p2) + "\x81" + later(p3) + "\x81\x80", 2, "", false},
      {"end of job", "adf", 0, first(p1) + "\x81" + later(p2) + "\x80", 2, "", false},
  };
  for (const auto& c : cases) {
    Device d;
    // Feeder jobs need the lease that reports paper; with the default one the driver would ask the
    // D command, get no answer and stop. The string_view makes this compare the text and not the
    // pointers.
    if (std::string_view(c.source) != "platen") d.lease = kLeaseADF;
    d.stream = c.stream;
    FakeBrother dev(d.Script());
    ScanRun run;
    runScan(run, dev, settings(c.source, c.maxPages));
    // The count in the outcome and the pages handed to the callback must agree, also when the job
    // ends in an error.
    EXPECT_EQ(run.out.Pages, c.wantPages) << c.name;
    EXPECT_EQ(static_cast<int64_t>(run.pages.size()), c.wantPages) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_TRUE(run.out.Ok()) << c.name << ": " << run.out.Err->Text();
    } else {
      ASSERT_FALSE(run.out.Ok()) << c.name;
      EXPECT_EQ(run.out.Err->Text(), c.wantErr) << c.name;
      EXPECT_EQ(IsDeviceStateError(*run.out.Err), c.deviceState) << c.name;
    }
    if (std::string_view(c.name) == "status pairs") {
      ASSERT_EQ(run.pages.size(), 1u);
      // Both halves must join into the original page with no status byte left inside.
      EXPECT_EQ(run.pages[0].Data, p1);
    }
    // Page numbers start at 1 and have no gaps.
    for (size_t i = 0; i < run.pages.size(); ++i) EXPECT_EQ(run.pages[i].PageNumber, int64_t(i + 1)) << c.name;
  }
}

TEST(BrotherScan, SilenceAfterAPageSendsOneRequestThenEnds) {
  Device d;
  d.lease = kLeaseADF;
  std::string page = fakeJPEG(900);
  // The page is complete, but nothing says whether the job is over, so the driver has to ask and
  // then decide by timeout.
  d.stream = imageBlocks(page, 12, false, true, 256) + "\x81";
  std::string afterPage;
  bool closed = false;
  d.after = [&](Peer& p) {
    afterPage = p.ReadUntilClosed(5000ms);
    closed = p.PeerClosed();
  };
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf"));
  // Silence after at least one page is a normal end, not an error.
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 1);
  // The device script fills afterPage and closed, so the wait has to come before they are read.
  ASSERT_TRUE(dev.WaitConnections(1));
  EXPECT_EQ(afterPage, kNextPage);  // exactly one request, nothing else
  EXPECT_TRUE(closed);
  EXPECT_TRUE(hasLine(run.log, "Запрос следующей страницы АПД (\\x1bX\\n\\x80 для protocol<=6)..."));
  EXPECT_TRUE(hasLine(run.log, "Завершение после 1 стр. (таймаут ожидания следующей страницы)"));
  EXPECT_EQ(run.status.back(), "Сканирование страницы 2 (АПД / 54921)...");
}

TEST(BrotherScan, NextPageRequestBringsTheNextSheet) {
  Device d;
  d.lease = kLeaseADF;
  std::string p1 = fakeJPEG(900, 1), p2 = fakeJPEG(900, 2);
  d.stream = imageBlocks(p1, 12, false, true, 256) + "\x81";
  std::string request;
  d.after = [&](Peer& p) {
    request = p.ReadCommand(3000ms);
    // The second sheet continues the same job, so its block has no first-block header. The driver
    // must keep its calibration across the request.
    p.Send(imageBlocks(p2, 12, false, false, 256) + "\x81\x80");
    p.ReadUntilClosed(3000ms);
  };
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf"));
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(request, kNextPage);
  EXPECT_EQ(run.pages[0].Data, p1);
  EXPECT_EQ(run.pages[1].Data, p2);
}

TEST(BrotherScan, NewerFramingTwoPageFeederJob) {
  // 12-byte first header beginning 0x07 0x00, pages ended by 0x82 and nine
  // bytes, 0x80 at the end; the second sheet comes after the next-page request.
  Device d;
  d.lease = kLeaseADF;
  std::string p1 = fakeJPEG(2500, 1), p2 = fakeJPEG(2500, 2);
  // The nine bytes after 0x82 include 0x81, 0x80, 0x82 and 0x64, all of which are markers
  // elsewhere in the stream. The driver must skip them by count; reading them as records would end
  // the job or start a false block. The explicit lengths keep the zero bytes in the strings.
  const std::string pageEnd = std::string("\x82", 1) + std::string("\x01\x00\x81\x80\x82\x00\x00\x64\x01", 9);
  d.stream = imageBlocks(p1, 12, true, true, 600) + pageEnd;
  // Checks the test data itself: the byte at index 0 is the block marker, and the header after it
  // must begin with 07 00 for this test to cover the newer framing.
  ASSERT_EQ(d.stream.substr(1, 2), std::string("\x07\x00", 2));
  std::string request;
  d.after = [&](Peer& p) {
    request = p.ReadCommand(3000ms);
    p.Send(imageBlocks(p2, 12, true, false, 600) + pageEnd + "\x80");
    p.ReadUntilClosed(3000ms);
  };
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf"));
  ASSERT_TRUE(run.out.Ok()) << run.out.Err->Text();
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0].Data, p1);
  EXPECT_EQ(run.pages[1].Data, p2);
  EXPECT_EQ(request, kNextPage);
  EXPECT_TRUE(hasLine(run.log, "Калибровка 0x64: headerSize=12 varWrap=true hdr=07 00"));
}

TEST(BrotherScan, NewerPageEndCutShort) {
  Device d;
  d.lease = kLeaseADF;
  // Only two of the nine bytes after 0x82 arrive before the connection closes. The image data is
  // complete, but the page end is not, so the page is not delivered.
  d.stream = imageBlocks(fakeJPEG(500), 12, true, true, 600) + std::string("\x82\x01\x02", 3);
  d.after = [](Peer& p) { p.Close(); };
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf"));
  ASSERT_FALSE(run.out.Ok());
  EXPECT_TRUE(run.out.Err->Text().starts_with("ошибка чтения потока 54921: ")) << run.out.Err->Text();
  EXPECT_EQ(run.out.Pages, 0);
}

TEST(BrotherScan, ConnectionDropsMidPage) {
  Device d;
  d.lease = kLeaseADF;
  std::string p1 = fakeJPEG(700, 1);
  // The start of a second page: the block announces 5000 bytes and sends 1000. The unfinished page
  // must be dropped, not delivered in part.
  std::string cut = std::string("\x64", 1) + le16(0x0102) + std::string(7, '\x11') + le16(5000) +
                    std::string(1000, '\x33');
  d.stream = imageBlocks(p1, 12, false, true, 256) + "\x81" + cut;
  d.after = [](Peer& p) { p.Close(); };
  FakeBrother dev(d.Script());
  ScanRun run;
  runScan(run, dev, settings("adf"));
  ASSERT_FALSE(run.out.Ok());
  EXPECT_EQ(run.out.Pages, 1);  // the first page stays delivered
  EXPECT_EQ(run.pages.size(), 1u);
  EXPECT_TRUE(run.out.Err->Text().starts_with("ошибка чтения потока 54921: ")) << run.out.Err->Text();
  // A lost connection says nothing about the state of the device, so it must not be reported as
  // one.
  EXPECT_FALSE(IsDeviceStateError(*run.out.Err));
}

TEST(BrotherScan, CancellationDuringALongPage) {
  Device d;
  // A block that announces far more than it sends, then silence: only the
  // cancellation can end this job before the 90-second limit.
  d.stream = std::string("\x64", 1) + le16(0x0102) + std::string(7, '\x11') + le16(60000) +
             std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, '\x21');
  std::string tail;
  bool closed = false;
  d.after = [&](Peer& p) {
    tail = p.ReadUntilClosed(20000ms);
    closed = p.PeerClosed();
  };
  FakeBrother dev(d.Script());
  Context ctx = Context::Background().WithCancel();
  ScanRun run;
  // Declared outside the callback so that the test can join it; the thread starts only when the
  // status for the flatbed scan arrives.
  std::thread canceller;
  model::ScannerInfo rec;
  rec.IP = kFakeAddr;
  rec.NativePort = dev.Port();
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& st) {
    // The thread holds its own copy of the context, and cancelling that copy has to reach the one
    // given to the driver. The 300 ms let the driver get into the middle of the block first.
    if (st.starts_with("Сканирование с планшета")) canceller = std::thread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
  };
  // With the fast limits a timeout could end the job before or instead of the cancellation.
  brotherTimings t;  // the protocol's own limits
  auto out = scanBrotherNative(ctx, rec, settings("platen"), cb, &run.log, t);
  // The join comes before the first ASSERT, because a failed ASSERT returns from the test and
  // destroying a joinable thread ends the whole program. The check covers a run in which the
  // status never came and no thread was started.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "сканирование отменено");
  EXPECT_TRUE(IsCanceled(*out.Err));
  EXPECT_EQ(out.Pages, 0);
  ASSERT_TRUE(dev.WaitConnections(1, 20000ms));
  // On cancellation the driver sends ESC R and then closes. This command has no closing 0x80, and
  // nothing else may follow the scan command.
  EXPECT_EQ(tail, "\x1bR");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tolvane::protocol::brother
