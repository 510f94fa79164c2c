// Page normalisation: frame scan, scanner stream repair, thumbnails.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fixtures.h"
#include "imaging/jpeg.h"

namespace tolvane::imaging {
namespace {

using namespace testing;

// ---- parseJPEGSOF on hand-built marker sequences ----

std::string seg(uint8_t code, std::string_view payload) {
  // Builds one marker segment. The length field counts its own two bytes and the payload but not
  // the marker, and goes out high byte first: a 6-byte payload gives 00 08 and a segment of 10
  // bytes in all. Payloads must stay within 65533 bytes to fit the field.
  std::string s;
  s += '\xFF';
  s += static_cast<char>(code);
  const size_t len = payload.size() + 2;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  s += payload;
  return s;
}

// Frame header body: precision, height before width, component count, then three bytes for each
// component. Wrapped by seg() it takes 10 + 3n bytes for n components, which is where the 13
// (one), 2 + 8 + 6 (two) and 19 (three) in the expected offsets come from.
std::string sofPayload(int height, int width, std::vector<uint8_t> sampling) {
  std::string p;
  p += '\x08';
  p += static_cast<char>(height >> 8);
  p += static_cast<char>(height & 0xFF);
  p += static_cast<char>(width >> 8);
  p += static_cast<char>(width & 0xFF);
  p += static_cast<char>(sampling.size());
  for (size_t i = 0; i < sampling.size(); i++) {
    p += static_cast<char>(i + 1);
    // The high half of the byte is the horizontal factor and the low half the vertical one, so
    // 0x14 means 1 across and 4 down.
    p += static_cast<char>(sampling[i]);
    p += '\0';
  }
  return p;
}

const std::string kSOI("\xFF\xD8", 2);
// The payload has zero bytes in it, so its length is given; built from a bare literal, the string
// would end at the first zero.
const std::string kSOS = seg(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
// Filler without a 0xFF byte, so nothing in it can be taken for a marker.
const std::string kData = std::string(24, '\x5A');

struct SOFCase {
  std::string name;
  std::string data;
  // Rows fill this by position: SOF offset, height, width, MCU height, scan start, found. Height
  // comes before width, as in the frame header, so 3300, 2480 is a portrait page.
  JPEGFrameScan want;
};

TEST(ParseJPEGSOF, MarkerWalkTable) {
  const std::string app0 = seg(0xE0, "JFIF-ish-padding");
  const std::string sof22 = seg(0xC0, sofPayload(3300, 2480, {0x22, 0x11, 0x11}));
  // SOFPos is the offset of the marker's 0xFF: 2 bytes of SOI plus the 20-byte APP0 give 22.
  // ScanStart is the first byte after the SOS segment: 22 + 19 + 10 = 51.
  const int64_t sofAfterApp = 2 + static_cast<int64_t>(app0.size());
  const int64_t scanAfter = sofAfterApp + sof22.size() + kSOS.size();

  // MCU height is 8 times the largest vertical factor from 1 to 4: 0x15 and 0x13 give 24, because
  // the 5 is passed over. Found needs a nonzero width and a scan start, but a zero height is
  // accepted, since the line count may follow in a DNL segment. A walk that stops early keeps what
  // it has read so far; with nothing read, the result is -1, 0, 0, 8, 0, false.
  std::vector<SOFCase> cases = {
      {"baseline 4:2:0", kSOI + app0 + sof22 + kSOS + kData, {sofAfterApp, 3300, 2480, 16, scanAfter, true}},
      {"progressive 4:4:4", kSOI + app0 + seg(0xC2, sofPayload(10, 20, {0x11, 0x11, 0x11})) + kSOS + kData,
       {sofAfterApp, 10, 20, 8, scanAfter, true}},
      {"extended sequential, vertical 4", kSOI + app0 + seg(0xC1, sofPayload(0, 7, {0x14, 0x11})) + kSOS + kData,
       {sofAfterApp, 0, 7, 32, sofAfterApp + 2 + 8 + 6 + static_cast<int64_t>(kSOS.size()), true}},
      {"vertical factor above 4 ignored", kSOI + seg(0xC0, sofPayload(5, 5, {0x15, 0x13})) + kSOS + kData,
       {2, 5, 5, 24, 2 + 2 + 8 + 6 + static_cast<int64_t>(kSOS.size()), true}},
      {"fill bytes: start is the last 0xFF", kSOI + "\xFF\xFF" + sof22 + kSOS + kData,
       {4, 3300, 2480, 16, 4 + static_cast<int64_t>(sof22.size() + kSOS.size()), true}},
      {"junk and RST/TEM between segments", kSOI + "ab\xFF\xD3\xFF\x01z" + sof22 + kSOS + kData,
       {9, 3300, 2480, 16, 9 + static_cast<int64_t>(sof22.size() + kSOS.size()), true}},
      {"later SOF overwrites",
       kSOI + seg(0xC0, sofPayload(1, 1, {0x11})) + seg(0xC2, sofPayload(9, 8, {0x12})) + kSOS + kData,
       {2 + 13, 9, 8, 16, 2 + 13 + 13 + static_cast<int64_t>(kSOS.size()), true}},
      {"components beyond the segment ignored",
       // Three components announced, one written; the count byte says 3.
       kSOI + seg(0xC0, std::string("\x08\x00\x10\x00\x10\x03\x01\x13\x00", 9)) + std::string("\x02\x44\x00", 3) +
           kSOS + kData,
       {2, 16, 16, 24, 2 + 13 + 3 + static_cast<int64_t>(kSOS.size()), true}},
      {"width zero is not found", kSOI + seg(0xC0, sofPayload(8, 0, {0x11})) + kSOS + kData,
       {2, 8, 0, 8, 2 + 13 + static_cast<int64_t>(kSOS.size()), false}},
      {"no scan is not found", kSOI + sof22 + seg(0xE1, std::string(30, 'x')), {2, 3300, 2480, 16, 0, false}},
      {"EOI before SOF", kSOI + "\xFF\xD9" + sof22 + kSOS + kData, {-1, 0, 0, 8, 0, false}},
      {"stuffed zero stops", kSOI + std::string("\xFF\x00", 2) + sof22 + kSOS + kData, {-1, 0, 0, 8, 0, false}},
      {"length below 2 stops", kSOI + std::string("\xFF\xE0\x00\x01", 4) + sof22 + kSOS + kData, {-1, 0, 0, 8, 0, false}},
      {"segment past the end stops", kSOI + sof22 + std::string("\xFF\xDA\x7F\x00", 4) + std::string(20, 'q'),
       {2, 3300, 2480, 16, 0, false}},
      {"SOF shorter than 8 ignored", kSOI + seg(0xC0, std::string("\x08\x00\x10\x00\x10", 5)) + kSOS + kData,
       {-1, 0, 0, 8, 2 + 9 + static_cast<int64_t>(kSOS.size()), false}},
      {"19 bytes", (kSOI + sof22).substr(0, 19), {-1, 0, 0, 8, 0, false}},
      {"no SOI", "\xFF\xD9" + sof22 + kSOS + kData, {-1, 0, 0, 8, 0, false}},
  };
  // EXPECT rather than ASSERT, so one bad row reports all its wrong fields and the rows after it
  // still run.
  for (const auto& c : cases) {
    const JPEGFrameScan got = parseJPEGSOF(c.data);
    EXPECT_EQ(got.SOFPos, c.want.SOFPos) << c.name;
    EXPECT_EQ(got.Height, c.want.Height) << c.name;
    EXPECT_EQ(got.Width, c.want.Width) << c.name;
    EXPECT_EQ(got.MCUHeight, c.want.MCUHeight) << c.name;
    EXPECT_EQ(got.ScanStart, c.want.ScanStart) << c.name;
    EXPECT_EQ(got.Found, c.want.Found) << c.name;
  }
}

// Checks the marker walk against real streams, with FindMarker as a second way to the offsets. The
// 2x1 case must give 8, not 16, because the horizontal factor has no part in the height of an MCU
// row.
TEST(ParseJPEGSOF, RealEncoderOutput) {
  struct Case {
    JPEGOptions opt;
    int mcu;
  } cases[] = {{{.HSamp = 2, .VSamp = 2}, 16}, {{.HSamp = 1, .VSamp = 1}, 8}, {{.HSamp = 2, .VSamp = 1}, 8},
               {{.Gray = true}, 8}};
  for (const auto& c : cases) {
    // 70 by 50 is no multiple of 8 or 16, so a size rounded up to whole MCUs would show up here.
    const std::string jpg = WriteJPEG(TestPattern(70, 50), c.opt);
    const JPEGFrameScan fs = parseJPEGSOF(jpg);
    ASSERT_TRUE(fs.Found);
    const size_t sof = FindMarker(jpg, 0xC0);
    const size_t sos = FindMarker(jpg, 0xDA);
    EXPECT_EQ(fs.SOFPos, static_cast<int64_t>(sof));
    EXPECT_EQ(fs.Width, 70);
    EXPECT_EQ(fs.Height, 50);
    EXPECT_EQ(fs.MCUHeight, c.mcu);
    // The segment length starts counting at its own first byte, two past the marker, hence sos + 2
    // + sosLen. The casts keep a byte of 0x80 or more from turning negative before the shift.
    const size_t sosLen = (static_cast<uint8_t>(jpg[sos + 2]) << 8) | static_cast<uint8_t>(jpg[sos + 3]);
    EXPECT_EQ(fs.ScanStart, static_cast<int64_t>(sos + 2 + sosLen));
  }
}

// ---- repairScannerJPEG ----

// Position just after the n-th restart marker of the first scan (n from 1),
// that is the first byte of MCU row n when markers follow every row.
size_t afterRestart(std::string_view jpg, int n) {
  // Starting at the scan keeps header bytes out of the count. Within entropy data a literal 0xFF
  // is followed by a stuffed zero, so 0xFF with 0xD0 to 0xD7 is a true restart marker. With fewer
  // than n markers the result is npos.
  size_t pos = static_cast<size_t>(parseJPEGSOF(jpg).ScanStart);
  for (int seen = 0; pos + 1 < jpg.size(); pos++) {
    const uint8_t a = static_cast<uint8_t>(jpg[pos]), b = static_cast<uint8_t>(jpg[pos + 1]);
    if (a == 0xFF && b >= 0xD0 && b <= 0xD7 && ++seen == n) return pos + 2;
  }
  return std::string_view::npos;
}

struct CutCase {
  const char* name;
  // The vertical factor sets the MCU row height, 8 or 16 lines, on which the height checks below
  // depend.
  int hsamp, vsamp;
};

class RepairCut : public ::testing::TestWithParam<CutCase> {};

// Cuts a stream in the middle of a known MCU row and expects exactly the rows before it. With
// 16-line rows and a cut in row 7, rows 0 to 6 remain and the height is 112.
TEST_P(RepairCut, CutInsideARowKeepsTheWholeRowsBeforeIt) {
  const CutCase c = GetParam();
  const int mcu = 8 * c.vsamp;
  // A restart marker after each MCU row lets afterRestart() find where a row's bytes begin and
  // end.
  const std::string jpg = WriteJPEG(TestPattern(200, 20 * mcu), {.HSamp = c.hsamp, .VSamp = c.vsamp, .RestartRows = 1});
  auto full = DecodeJPEG(jpg);
  ASSERT_TRUE(full);
  // 20 MCU rows have 19 markers between them, and the end of row `rows` is found from marker rows
  // + 1, so 18 is the largest value that works here.
  for (int rows : {1, 7, 13, 18}) {
    // Cut halfway through the data of MCU row `rows`.
    const size_t start = afterRestart(jpg, rows), end = afterRestart(jpg, rows + 1) - 2;
    ASSERT_LT(start, end);
    const std::string cut = jpg.substr(0, start + (end - start) / 2);
    // A separate copy, compared at the end of the pass, to show that the repair leaves the
    // caller's bytes alone even though it has to try other heights.
    const std::string before = cut;
    auto img = repairScannerJPEG(cut);
    ASSERT_TRUE(img) << rows << ": " << img.error().Text();
    EXPECT_EQ(img->Width, 200);
    EXPECT_EQ(img->Height, rows * mcu) << rows;
    // The last kept MCU row is left out of the pixel check: chroma smoothing may draw on lines of
    // the row below, which the cut stream no longer has. For one row the limit is 0 lines, so that
    // pass rests on the size checks.
    EXPECT_EQ(MaxChannelDiff(*img, *full, (rows - 1) * mcu), 0) << rows;
    EXPECT_EQ(cut, before);
  }
}

TEST_P(RepairCut, CutWithoutRestartMarkersGivesWholeMCURows) {
  const CutCase c = GetParam();
  const int mcu = 8 * c.vsamp;
  const std::string jpg = WriteJPEG(TestPattern(160, 30 * mcu), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  auto full = DecodeJPEG(jpg);
  ASSERT_TRUE(full);
  const size_t scan = static_cast<size_t>(parseJPEGSOF(jpg).ScanStart);
  // Half of the entropy bytes are dropped, headers not counted. Without restart markers the
  // decoder gets no hint of where a row ends, so the height has to be found by trying.
  const std::string cut = jpg.substr(0, scan + (jpg.size() - scan) / 2);
  auto img = repairScannerJPEG(cut);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Height % mcu, 0);
  // About half the rows survive a cut through half the data.
  EXPECT_GT(img->Height, 10 * mcu);
  // MCU rows differ in compressed size, so half the bytes is not exactly half of the 30 rows. The
  // window from 10 to 20 rows allows for that; at 16 lines a row it is 160 to 320.
  EXPECT_LT(img->Height, 20 * mcu);
  EXPECT_EQ(MaxChannelDiff(*img, *full, img->Height - mcu), 0);
  // One more MCU row is not in the stream.
  EXPECT_FALSE(DecodeJPEG(WithFrameHeight(cut + "\xFF\xD9", img->Height + mcu)));
}

TEST_P(RepairCut, MissingEOIOnlyKeepsTheFrameHeight) {
  // 100 lines do not fill the last MCU row; the result is never taller than
  // the frame.
  const CutCase c = GetParam();
  // 100 lines take 13 MCU rows of 8 (104 lines) or 7 of 16 (112 lines), so a height rounded up to
  // whole rows would be seen.
  const std::string jpg = WriteJPEG(TestPattern(48, 100), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  auto full = DecodeJPEG(jpg);
  ASSERT_TRUE(full);
  auto img = repairScannerJPEG(WithoutEOI(jpg));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Height, 100);
  // All 100 lines are compared here, unlike in the cut tests, because no picture data has been
  // lost.
  EXPECT_EQ(MaxChannelDiff(*img, *full, 100), 0);
}

// Runs each RepairCut test with 8-line and with 16-line MCU rows. The generator's names become
// part of the test names, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sampling, RepairCut, ::testing::Values(CutCase{"s444", 1, 1}, CutCase{"s420", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepairScannerJPEG, ZeroHeightWithDNL) {
  const std::string jpg = WriteJPEG(TestPattern(40, 3300));
  // Puts the line count where some scanners write it: zero in the frame header and the true 3300
  // in a DNL segment after the picture data.
  const std::string scanner = InsertBeforeEOI(WithFrameHeight(jpg, 0), DNL(3300));
  auto img = repairScannerJPEG(scanner);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Width, 40);
  EXPECT_EQ(img->Height, 3300);
  // The reference is the untouched stream, so this proves that the repair changes the height
  // information and no pixels.
  auto full = DecodeJPEG(jpg);
  ASSERT_TRUE(full);
  EXPECT_EQ(MaxChannelDiff(*img, *full, 3300), 0);
}

TEST(RepairScannerJPEG, DNLLineCounts) {
  // 4:4:4, 200 lines of data, frame header saying 100.
  const std::string jpg = WithFrameHeight(WriteJPEG(TestPattern(64, 200), {.HSamp = 1, .VSamp = 1}), 100);
  struct Case {
    int dnl, height;
  } cases[] = {
      {0, 100},      // ignored: the frame height stands
      {40000, 100},  // ignored
      {150, 150},    // decodes at once with the DNL height
      {300, 200},    // more than the data holds: searched up to the DNL height
  };
  // 200 lines are exactly 25 MCU rows of 8, so a search that moves in whole rows can land on the
  // true count. In the 300 case the answer passes the header's 100, which shows that the DNL value
  // and not the header limits the search.
  for (const auto& c : cases) {
    auto img = repairScannerJPEG(InsertBeforeEOI(jpg, DNL(c.dnl)));
    ASSERT_TRUE(img) << c.dnl << ": " << img.error().Text();
    EXPECT_EQ(img->Height, c.height) << c.dnl;
  }
}

// With no line count the height comes out in whole MCU rows: 200 lines at 16 a row are 12.5 rows,
// so 13 rows and 208 lines. The bound of 1200 rows is 9600 lines at 8 a row and 19200 at 16, and
// the two long pictures go 100 lines past it to be cut there.
TEST(RepairScannerJPEG, ZeroHeightWithoutDNLSearchesUpTo1200MCURows) {
  struct Case {
    const char* name;
    int hsamp, vsamp, width, lines, want;
  } cases[] = {
      {"4:4:4 short", 1, 1, 16, 200, 200},
      {"4:2:0 padded to the MCU", 2, 2, 16, 200, 208},
      {"4:4:4 longer than the bound", 1, 1, 8, 9700, 9600},
      {"4:2:0 longer than the bound", 2, 2, 16, 19300, 19200},
  };
  for (const auto& c : cases) {
    const std::string jpg =
        WithFrameHeight(WriteJPEG(TestPattern(c.width, c.lines), {.HSamp = c.hsamp, .VSamp = c.vsamp}), 0);
    auto img = repairScannerJPEG(jpg);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_EQ(img->Height, c.want) << c.name;
  }
}

TEST(RepairScannerJPEG, Errors) {
  EXPECT_EQ(repairScannerJPEG(std::string("\xFF\xD8\xFF\xD9", 4)).error().Text(), "SOF header not found");
  EXPECT_EQ(repairScannerJPEG("not a jpeg at all, long enough").error().Text(), "SOF header not found");
  // Header and scan start but no entropy data: the one-row probe fails.
  const std::string jpg = WriteJPEG(TestPattern(64, 64));
  // Ending right at the scan start keeps the headers whole, so the SOF check passes and the
  // failure has to come from the decoder.
  const std::string headerOnly = jpg.substr(0, static_cast<size_t>(parseJPEGSOF(jpg).ScanStart));
  auto r = repairScannerJPEG(headerOnly);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the decoder's own and is left open.
  EXPECT_EQ(r.error().Text().rfind("jpeg: ", 0), 0u) << r.error().Text();
}

// ---- resizeFit ----

TEST(ResizeFit, Sizes) {
  // The longer side becomes the bound and the other is scaled and rounded: 2480 · 420/3508 =
  // 296.9, so 297. A side that would round to 0 stays at 1, as in 1x5000, where 0.084 is raised to
  // 1. A bound of zero or less means no limit.
  struct Case {
    int w, h, bound, ww, wh;
  } cases[] = {
      {2480, 3508, 420, 297, 420}, {3508, 2480, 420, 420, 297}, {300, 200, 420, 300, 200},
      {1, 5000, 420, 1, 420},      {5000, 1, 420, 420, 1},      {421, 10, 420, 420, 10},
      {420, 420, 420, 420, 420},   {1000, 1000, 0, 1000, 1000}, {1000, 1000, -5, 1000, 1000},
  };
  for (const auto& c : cases) {
    const Size s = resizeFitSize(c.w, c.h, c.bound);
    EXPECT_EQ(s.Width, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(s.Height, c.wh) << c.w << "x" << c.h;
  }
  // Takes the extreme shape through the pixel copy as well, not just the size calculation.
  Image tall = resizeFit(Image::New(1, 5000, PixelFormat::Gray8), 420);
  EXPECT_EQ(tall.Width, 1);
  EXPECT_EQ(tall.Height, 420);
}

TEST(ResizeFit, FittingImageIsReturnedItself) {
  Image img = TestPattern(300, 200);
  // Taken before the move, since img must not be relied on afterwards. The same address in the
  // result means the buffer was handed on, not copied.
  const uint8_t* pix = img.Pix.data();
  Image out = resizeFit(std::move(img), 420);
  EXPECT_EQ(out.Pix.data(), pix);
  EXPECT_EQ(out.Width, 300);
}

TEST(ResizeFit, NearestNeighbourSampling) {
  // Each source pixel holds its own coordinates.
  Image src = Image::New(10, 6, PixelFormat::RGBA8);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 10; x++) {
      uint8_t* p = src.Row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 9, p[3] = 255;
    }
  // s = 4/10: 4 × round(2.4) = 4 × 2, source x = trunc(x / 0.4), y likewise.
  Image out = resizeFit(src, 4);
  ASSERT_EQ(out.Width, 4);
  ASSERT_EQ(out.Height, 2);
  // The divisions give 0, 2.5, 5 and 7.5 across and 0 and 2.5 down. The fraction is dropped, so
  // rounding to nearest would pick other source pixels and fail.
  const int wantX[] = {0, 2, 5, 7};
  const int wantY[] = {0, 2};
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) {
      EXPECT_EQ(out.Row(y)[4 * x], wantX[x]) << x;
      EXPECT_EQ(out.Row(y)[4 * x + 1], wantY[y]) << y;
    }

  Image gray = Image::New(8, 8, PixelFormat::Gray8);
  // The value is 8y + x, so each gray level names its source pixel: 36 is 8 · 4 + 4. Shrinking 8
  // to 2 has a step of 4, which takes output pixel (1, 1) to source (4, 4).
  for (int i = 0; i < 64; i++) gray.Pix[i] = static_cast<uint8_t>(i);
  Image g = resizeFit(gray, 2);
  // A gray source that is shrunk comes out as RGBA, so pixel 1 of a row starts at byte 4 and has
  // its alpha at byte 7.
  ASSERT_EQ(g.Format, PixelFormat::RGBA8);
  ASSERT_EQ(g.Width, 2);
  EXPECT_EQ(g.Row(1)[4], 36);  // source (4, 4)
  EXPECT_EQ(g.Row(1)[5], 36);
  EXPECT_EQ(g.Row(1)[7], 255);
}

// ---- NormalizeToJPEG ----

TEST(NormalizeToJPEG, CleanJPEGIsKeptByteForByte) {
  const std::string jpg = WriteJPEG(TestPattern(640, 480));
  auto page = NormalizeToJPEG(jpg, 420);
  ASSERT_TRUE(page) << page.error().Text();
  // A JPEG that decodes must be stored as it came; encoding it again would lose quality and change
  // the bytes.
  EXPECT_EQ(page->JPEG, jpg);
  EXPECT_EQ(page->Width, 640);
  EXPECT_EQ(page->Height, 480);
  auto thumb = DecodeJPEG(page->Thumbnail);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->Width, 420);
  EXPECT_EQ(thumb->Height, 315);
  auto decoded = DecodeJPEG(jpg);
  // Comparing encoded bytes pins down both the sampling and quality 80. It relies on the encoder
  // giving the same bytes for the same pixels.
  EXPECT_EQ(page->Thumbnail, *EncodeJPEG(resizeFit(std::move(*decoded), 420), 80));
}

TEST(NormalizeToJPEG, ThumbnailIsResizeFitOfTheDecodedPage) {
  struct Case {
    int w, h;
    bool gray;
    int bound;
  } cases[] = {{1001, 777, false, 100}, {777, 1001, true, 100}, {50, 3000, false, 420}, {3000, 7, true, 420},
               {300, 200, true, 420},   {300, 200, false, 0},   {64, 64, false, 64},   {65, 64, false, 64}};
  // The table has wide, tall, gray and unbounded pages. 64x64 just fits a bound of 64, while 65x64
  // is one pixel over and must shrink to 64x63; 3000x7 brings the short side down to round(0.98) =
  // 1.
  for (const auto& c : cases) {
    const std::string jpg = WriteJPEG(TestPattern(c.w, c.h), {.Gray = c.gray});
    auto page = NormalizeToJPEG(jpg, c.bound);
    ASSERT_TRUE(page) << c.w << "x" << c.h;
    EXPECT_EQ(page->JPEG, jpg);
    EXPECT_EQ(page->Width, c.w);
    EXPECT_EQ(page->Height, c.h);
    auto decoded = DecodeJPEG(jpg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(page->Thumbnail, *EncodeJPEG(resizeFit(std::move(*decoded), c.bound), 80)) << c.w << "x" << c.h;
  }
}

TEST(NormalizeToJPEG, PNGIsReencodedAtQuality92) {
  const std::string png = WritePNG(TestPattern(300, 200));
  auto page = NormalizeToJPEG(png, 420);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Width, 300);
  EXPECT_EQ(page->Height, 200);
  auto decoded = DecodePNG(png);
  ASSERT_TRUE(decoded);
  // Both outputs are made from the decoded PNG. A thumbnail taken from the quality 92 JPEG would
  // have been through lossy coding twice and would differ in its bytes.
  EXPECT_EQ(page->JPEG, *EncodeJPEG(*decoded, 92));
  // A page within the bound: the thumbnail is the page itself at quality 80.
  EXPECT_EQ(page->Thumbnail, *EncodeJPEG(*decoded, 80));
}

TEST(NormalizeToJPEG, ScannerStreamsAreRepairedAndReencoded) {
  const std::string jpg = WriteJPEG(TestPattern(32, 3300));
  struct Case {
    std::string name, data;
    int height;
  } cases[] = {
      {"zero height with DNL", InsertBeforeEOI(WithFrameHeight(jpg, 0), DNL(3300)), 3300},
      {"missing EOI", WithoutEOI(jpg), 3300},
  };
  for (const auto& c : cases) {
    auto page = NormalizeToJPEG(c.data, 420);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(page->Width, 32) << c.name;
    EXPECT_EQ(page->Height, c.height) << c.name;
    // The damaged stream itself must not be stored, or each later reader would have to repair it
    // again.
    EXPECT_NE(page->JPEG, c.data) << c.name;
    auto repaired = repairScannerJPEG(c.data);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(page->JPEG, *EncodeJPEG(*repaired, 92)) << c.name;
    // Decodes the stored page with the plain decoder, to show that it no longer needs any repair.
    auto stored = DecodeJPEG(page->JPEG);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->Height, c.height);
    auto thumb = DecodeJPEG(page->Thumbnail);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->Width, 4);  // round(32 · 420/3300) = round(4.07)
    EXPECT_EQ(thumb->Height, 420);
  }
}

TEST(NormalizeToJPEG, UndecodableInputKeepsTheFirstDecoderError) {
  std::mt19937 rng(3);
  std::string random(1000, '\0');
  // The fixed seed gives the same bytes on each run. The first byte is then set to zero so that
  // the data cannot begin with a JPEG or PNG signature.
  for (char& c : random) c = static_cast<char>(rng());
  random[0] = 0;
  const std::string jpegLooking("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  const std::string jpg = WriteJPEG(TestPattern(64, 64));
  const std::string noData = jpg.substr(0, static_cast<size_t>(parseJPEGSOF(jpg).ScanStart));
  for (const std::string& data : {random, jpegLooking, std::string("\xFF\xD8\xFF\xD9", 4), noData, std::string()}) {
    auto page = NormalizeToJPEG(data, 420);
    ASSERT_FALSE(page);
    auto first = DecodeImage(data);
    ASSERT_FALSE(first);
    // The message must carry the error of the ordinary decode, not that of the repair tried after
    // it. For FF D8 FF D9, for example, repairScannerJPEG would say "SOF header not found".
    EXPECT_EQ(page.error().Text(), "ошибка декодирования изображения: " + first.error().Text());
  }
}

TEST(NormalizeToJPEG, ScannerSizedPageThumbnail) {
  // A page of full scanner size in one colour, so the stream stays small while the size arithmetic
  // is the real one: 2480 · 420/3508 rounds to 297.
  const std::string jpg = WriteJPEG(Solid(2480, 3508, 240, 240, 235), {.Quality = 50});
  auto page = NormalizeToJPEG(jpg, 420);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Width, 2480);
  EXPECT_EQ(page->Height, 3508);
  auto thumb = DecodeJPEG(page->Thumbnail);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->Width, 297);
  EXPECT_EQ(thumb->Height, 420);
}

}  // namespace
}  // namespace tolvane::imaging
