// Page edits: rotation, filters, rendering from the untouched scan; the demo
// page.

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "fixtures.h"
#include "imaging/edit.h"

namespace tolvane::imaging {
namespace {

using namespace testing;

// Each pixel carries its own column in red and row in green, so after a rotation a pixel tells
// where it came from. Both sides must stay within 256 or the coordinates repeat.
Image coordinateImage(int w, int h) {
  Image img = Image::New(w, h, PixelFormat::RGBA8);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 7, p[3] = 255;
    }
  return img;
}

// The % operator keeps the sign of the dividend, so negative angles need 360 added afterwards:
// -450 leaves -90, which becomes 270. INT_MIN leaves -128 and becomes 232; negating it first would
// overflow.
TEST(NormalizeRotation, BringsAnyAngleInto0To359) {
  struct Case {
    int in, out;
  } cases[] = {{0, 0},     {90, 90},   {-90, 270}, {450, 90},  {45, 45},         {-720, 0},
               {360, 0},   {-1, 359},  {719, 359}, {-450, 270}, {INT_MIN, 232}, {INT_MAX, 127}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeRotation(c.in), c.out) << c.in;
}

TEST(RotateImage, QuarterTurnsMapPixelsAsTheTableSays) {
  const int w = 5, h = 3;
  const Image src = coordinateImage(w, h);
  struct Case {
    int rotation, outW, outH;
    // The forward mapping from a source pixel to its place in the result. Turns are clockwise: at
    // 90 the top left pixel (0, 0) goes to (2, 0), the top right. These are plain function
    // pointers, so the lambdas cannot capture; their literals 3 and 5 are h and w and have to
    // change with them.
    std::pair<int, int> (*dest)(int x, int y);
  } cases[] = {
      {90, h, w, [](int x, int y) { return std::pair{3 - 1 - y, x}; }},
      {180, w, h, [](int x, int y) { return std::pair{5 - 1 - x, 3 - 1 - y}; }},
      {270, h, w, [](int x, int y) { return std::pair{y, 5 - 1 - x}; }},
  };
  for (const auto& c : cases) {
    // The copy is given away by the move, while src stays whole for the remaining cases.
    Image copy = src;
    const Image out = rotateImage(std::move(copy), c.rotation);
    ASSERT_EQ(out.Width, c.outW) << c.rotation;
    ASSERT_EQ(out.Height, c.outH) << c.rotation;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        auto [dx, dy] = c.dest(x, y);
        const uint8_t* p = out.Row(dy) + 4 * dx;
        EXPECT_EQ(p[0], x) << c.rotation;
        EXPECT_EQ(p[1], y) << c.rotation;
      }
  }
}

TEST(RotateImage, LargeImageQuarterTurnMatchesPixelByPixel) {
  // Wider than one tile in both directions, with ragged edges.
  const Image src = TestPattern(150, 97);
  const Image out = rotateImage(src, 90);
  ASSERT_EQ(out.Width, 97);
  ASSERT_EQ(out.Height, 150);
  // Source pixel (x, y) belongs at column 96 - y, row x; for example (149, 0) lands at column 96
  // of row 149. Comparing four bytes covers alpha too.
  for (int y = 0; y < 97; y++)
    for (int x = 0; x < 150; x++)
      ASSERT_EQ(0, std::memcmp(out.Row(x) + 4 * (97 - 1 - y), src.Row(y) + 4 * x, 4)) << x << "," << y;
}

TEST(RotateImage, OtherAnglesReturnTheImageItself) {
  for (int r : {0, 45, 359}) {
    Image img = coordinateImage(4, 2);
    // The address is taken before the move. Finding it again in the result shows that the buffer
    // was passed through and not copied, which an equal picture alone would not show.
    const uint8_t* pix = img.Pix.data();
    Image out = rotateImage(std::move(img), r);
    EXPECT_EQ(out.Pix.data(), pix) << r;
    EXPECT_EQ(out.Width, 4);
  }
}

// Turning a 2×1 image clockwise puts the left pixel on top. The checks read different channels of
// the two pixels, since a gray value has to be spread over red, green and blue with alpha 255.
TEST(RotateImage, GrayBecomesRGBA) {
  Image g = Image::New(2, 1, PixelFormat::Gray8);
  g.Pix[0] = 10;
  g.Pix[1] = 200;
  const Image out = rotateImage(g, 90);
  ASSERT_EQ(out.Format, PixelFormat::RGBA8);
  ASSERT_EQ(out.Width, 1);
  EXPECT_EQ(out.Row(0)[0], 10);
  EXPECT_EQ(out.Row(1)[1], 200);
  EXPECT_EQ(out.Row(1)[3], 255);
}

struct FilterCase {
  const char* filter;
  uint8_t r, g, b;
  uint8_t want[3];
};

// Results are cut to whole numbers, not rounded, and held to 0..255. For "bw" the value is 2.8 ·
// (Y - 128) + 160: 80 gives 25.6 and so 25, and 180 gives 305.6 and so 255. For "document" each
// channel is (v - 128) · 1.32 + 146: 200 gives 241.04 and 10 gives -9.76, held at 0. Names are
// matched with their case.
TEST(ApplyFilter, ValuesTruncatedAndClamped) {
  const FilterCase cases[] = {
      {"grayscale", 255, 0, 0, {76, 76, 76}},  // 76.245
      {"grayscale", 128, 128, 128, {127, 127, 127}},
      {"bw", 128, 128, 128, {159, 159, 159}},  // the luminance lands just below 128
      {"bw", 100, 100, 100, {81, 81, 81}},     // 81.6
      {"bw", 80, 80, 80, {25, 25, 25}},
      {"bw", 180, 180, 180, {255, 255, 255}},
      {"bw", 0, 0, 0, {0, 0, 0}},
      {"document", 255, 128, 0, {255, 146, 0}},  // 0 gives -22.96
      {"document", 10, 200, 100, {0, 241, 109}},
      {"Grayscale", 12, 34, 56, {12, 34, 56}},  // unknown names leave the pixels
      {"sepia", 200, 100, 0, {200, 100, 0}},
  };
  for (const auto& c : cases) {
    Image src = Solid(3, 2, c.r, c.g, c.b);
    src.Row(1)[4 * 2 + 3] = 17;  // alpha always comes out opaque
    const Image out = applyFilter(src, c.filter);
    ASSERT_EQ(out.Width, 3);
    ASSERT_EQ(out.Height, 2);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) {
        const uint8_t* p = out.Row(y) + 4 * x;
        EXPECT_EQ(p[0], c.want[0]) << c.filter << " " << int(c.r);
        EXPECT_EQ(p[1], c.want[1]) << c.filter << " " << int(c.g);
        EXPECT_EQ(p[2], c.want[2]) << c.filter << " " << int(c.b);
        EXPECT_EQ(p[3], 255);
      }
  }
}

// The limits are applied before the cast because converting a double outside the range of uint8_t
// is undefined. Inside the range the cast drops the fraction.
uint8_t referenceClamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

TEST(ApplyFilter, MatchesThePlainFormulaOnRandomColours) {
  std::mt19937 rng(11);
  Image src = Image::New(256, 64, PixelFormat::RGBA8);
  // Alpha is random as well; the formulas below never read it, so it must not influence the
  // colours.
  for (auto& b : src.Pix) b = static_cast<uint8_t>(rng());
  for (const char* f : {"grayscale", "bw", "document"}) {
    const Image out = applyFilter(src, f);
    for (int y = 0; y < src.Height; y++)
      for (int x = 0; x < src.Width; x++) {
        const uint8_t* s = src.Row(y) + 4 * x;
        const double R = s[0], G = s[1], B = s[2];
        // Keep this grouping of the sum. Floating-point addition is not associative, and
        // truncation turns a difference in the last bit into a whole level: gray 128 lands just
        // below 128 and is expected as 127.
        const double Y = (0.587 * G + 0.299 * R) + 0.114 * B;
        uint8_t want[3];
        if (std::string_view(f) == "grayscale") {
          want[0] = want[1] = want[2] = referenceClamp(Y);
        } else if (std::string_view(f) == "bw") {
          want[0] = want[1] = want[2] = referenceClamp(2.8 * (Y - 128) + 128 + 32);
        } else {
          for (int c = 0; c < 3; c++) want[c] = referenceClamp((s[c] - 128.0) * 1.32 + 128 + 18);
        }
        const uint8_t* p = out.Row(y) + 4 * x;
        ASSERT_EQ(p[0], want[0]) << f;
        ASSERT_EQ(p[1], want[1]) << f;
        ASSERT_EQ(p[2], want[2]) << f;
      }
  }
}

TEST(ApplyFilter, GraySourceReadsAsEqualChannels) {
  const Image out = applyFilter(GrayImage(2, 2, 128), "bw");
  ASSERT_EQ(out.Format, PixelFormat::RGBA8);
  // Byte 4 of row 1 is the red of pixel (1, 1). The value 159 is the one that RGB 128, 128, 128
  // gives in the table test.
  EXPECT_EQ(out.Row(1)[4], 159);
}

TEST(RenderEdit, OriginalWithoutRotationReencodesTheScan) {
  const std::string jpg = WriteJPEG(TestPattern(500, 300));
  auto r = RenderEdit(jpg, 0, "original", 420);
  ASSERT_TRUE(r) << r.error().Text();
  auto decoded = DecodeJPEG(jpg);
  ASSERT_TRUE(decoded);
  // The comparison is byte for byte, so it pins quality 92 for the page and 80 for the thumbnail,
  // and relies on the encoder giving equal bytes for equal pixels.
  EXPECT_EQ(r->JPEG, *EncodeJPEG(*decoded, 92));
  // The thumbnail is scaled from the decoded scan and not from the re-encoded page, which would
  // add a second JPEG loss.
  EXPECT_EQ(r->Thumbnail, *EncodeJPEG(resizeFit(*decoded, 420), 80));
  EXPECT_EQ(r->Width, 500);
  EXPECT_EQ(r->Height, 300);
  // A full turn and an empty filter name must count as no change, exactly like 0 and "original".
  auto empty = RenderEdit(jpg, 360, "", 420);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->JPEG, r->JPEG);
}

// The expected bytes are built step by step from the decoded scan, with -90 written as 270. The
// thumbnail comes from the finished page, so it shows both the rotation and the filter.
TEST(RenderEdit, RotatesFirstThenFilters) {
  const std::string png = WritePNG(TestPattern(120, 80));
  auto decoded = DecodePNG(png);
  ASSERT_TRUE(decoded);
  auto r = RenderEdit(png, -90, "document", 50);
  ASSERT_TRUE(r) << r.error().Text();
  const Image want = applyFilter(rotateImage(*decoded, 270), "document");
  EXPECT_EQ(r->JPEG, *EncodeJPEG(want, 92));
  EXPECT_EQ(r->Thumbnail, *EncodeJPEG(resizeFit(want, 50), 80));
  EXPECT_EQ(r->Width, 80);
  EXPECT_EQ(r->Height, 120);
}

// Angles are equal modulo 360, and 45 is no quarter turn, so it gives the same bytes as 0.
// Comparing 90 with 270 guards against a rotation that ignores its angle, which would pass the
// equalities.
TEST(RenderEdit, EquivalentRotationsGiveTheSameImage) {
  const std::string jpg = WriteJPEG(TestPattern(64, 40));
  auto m90 = RenderEdit(jpg, -90, "grayscale", 420);
  auto r270 = RenderEdit(jpg, 270, "grayscale", 420);
  auto r450 = RenderEdit(jpg, 450, "grayscale", 420);
  auto r90 = RenderEdit(jpg, 90, "grayscale", 420);
  auto r45 = RenderEdit(jpg, 45, "grayscale", 420);
  auto r0 = RenderEdit(jpg, 0, "grayscale", 420);
  ASSERT_TRUE(m90 && r270 && r450 && r90 && r45 && r0);
  EXPECT_EQ(m90->JPEG, r270->JPEG);
  EXPECT_EQ(r450->JPEG, r90->JPEG);
  EXPECT_NE(r90->JPEG, r270->JPEG);
  EXPECT_EQ(r45->JPEG, r0->JPEG);
  EXPECT_EQ(r45->Width, 64);
  EXPECT_EQ(r90->Width, 40);
}

TEST(RenderEdit, ScannerSizedPageTurned) {
  const std::string jpg = WriteJPEG(Solid(2480, 3508, 250, 250, 250), {.Quality = 50});
  auto r = RenderEdit(jpg, 90, "original", 420);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Width, 3508);
  EXPECT_EQ(r->Height, 2480);
  auto thumb = DecodeJPEG(r->Thumbnail);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->Width, 420);
  // The long side becomes 420 and the other 2480 · 420 / 3508 = 296.9, so the result has to be
  // rounded and not cut to 296.
  EXPECT_EQ(thumb->Height, 297);
}

// The three inputs fail in different ways: an unknown format, a JPEG without its end marker and no
// data at all. The text must equal what DecodeImage itself reports, with nothing added in front.
TEST(RenderEdit, DecoderErrorsComeBackAsTheyAreWithoutRepair) {
  const std::string jpg = WriteJPEG(TestPattern(64, 64));
  for (const std::string& bad : {std::string("junk"), WithoutEOI(jpg), std::string()}) {
    auto r = RenderEdit(bad, 90, "bw", 420);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), DecodeImage(bad).error().Text());
  }
}

// With no turn and no filter the Gray8 pixels go straight to the encoder, which writes one
// component. Rotating converts to RGBA, so the stream gets three components although the picture
// is still gray.
TEST(RenderEdit, GrayScanStaysOneComponentUntilTurned) {
  const std::string jpg = WriteJPEG(GrayImage(40, 30, 90), {.Gray = true});
  auto plain = RenderEdit(jpg, 0, "original", 420);
  auto turned = RenderEdit(jpg, 180, "original", 420);
  ASSERT_TRUE(plain && turned);
  EXPECT_EQ(ReadSampling(plain->JPEG).Components, 1);
  EXPECT_EQ(ReadSampling(turned->JPEG).Components, 3);
}

// ---- demo page ----

bool pixelIs(const Image& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t* p = img.Row(y) + 4 * x;
  return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
}

TEST(DemoScan, DrawingOfPageOne) {
  const Image img = demoScanImage(1);
  ASSERT_EQ(img.Width, 840);
  ASSERT_EQ(img.Height, 1188);
  EXPECT_TRUE(pixelIs(img, 0, 0, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 839, 1187, 250, 251, 253));
  // Header bar, ends inclusive.
  EXPECT_TRUE(pixelIs(img, 60, 48, 26, 115, 232));
  EXPECT_TRUE(pixelIs(img, 779, 95, 26, 115, 232));
  EXPECT_TRUE(pixelIs(img, 59, 48, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 780, 95, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 60, 96, 250, 251, 253));
  // Text lines: 12 rows each, ending at 759 - ((53k + 37) mod 180).
  for (int k = 0; k < 26; k++) {
    const int end = 759 - (53 * k + 37) % 180;
    const int top = 150 + 36 * k;
    EXPECT_TRUE(pixelIs(img, 60, top, 45, 58, 78)) << k;
    EXPECT_TRUE(pixelIs(img, end, top + 11, 45, 58, 78)) << k;
    EXPECT_TRUE(pixelIs(img, end + 1, top, 250, 251, 253)) << k;
    EXPECT_TRUE(pixelIs(img, 60, top - 1, 250, 251, 253)) << k;
    EXPECT_TRUE(pixelIs(img, 60, top + 12, 250, 251, 253)) << k;
  }
  EXPECT_TRUE(pixelIs(img, 722, 150, 45, 58, 78));
  EXPECT_TRUE(pixelIs(img, 723, 150, 250, 251, 253));
  // Stamp frame: 6 pixels at top and left, 5 at bottom and right.
  EXPECT_TRUE(pixelIs(img, 600, 1008, 0, 145, 200));
  // (Text lines 24 and 25 run into the stamp; these points miss them.)
  EXPECT_TRUE(pixelIs(img, 605, 1030, 0, 145, 200));
  EXPECT_TRUE(pixelIs(img, 606, 1030, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 740, 1013, 0, 145, 200));
  EXPECT_TRUE(pixelIs(img, 740, 1014, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 606, 1050, 45, 58, 78));
  EXPECT_TRUE(pixelIs(img, 764, 1092, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 765, 1092, 0, 145, 200));
  EXPECT_TRUE(pixelIs(img, 700, 1093, 0, 145, 200));
  EXPECT_TRUE(pixelIs(img, 769, 1097, 0, 145, 200));
  EXPECT_TRUE(pixelIs(img, 770, 1097, 250, 251, 253));
  EXPECT_TRUE(pixelIs(img, 769, 1098, 250, 251, 253));
}

// The first line's offset is 37 on page 1 and 74 on page 2, so here it ends at 759 - 74 = 685.
TEST(DemoScan, LineLengthsFollowThePageNumber) {
  const Image p2 = demoScanImage(2);
  EXPECT_TRUE(pixelIs(p2, 685, 150, 45, 58, 78));
  EXPECT_TRUE(pixelIs(p2, 686, 150, 250, 251, 253));
  // Odd page numbers still stay on the page.
  for (int p : {0, -7, INT_MAX}) {
    const Image img = demoScanImage(p);
    EXPECT_EQ(img.Width, 840) << p;
  }
}

TEST(DemoScan, JPEGAtQuality86) {
  const std::string jpg = GenerateDemoScanJPEG(1);
  EXPECT_EQ(jpg, *EncodeJPEG(demoScanImage(1), 86));
  auto img = DecodeJPEG(jpg);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width, 840);
  EXPECT_EQ(img->Height, 1188);
  EXPECT_NE(GenerateDemoScanJPEG(2), jpg);
  // Generating the same page again must give the same bytes, so nothing such as a time or random
  // value may enter the picture.
  EXPECT_EQ(GenerateDemoScanJPEG(1), jpg);
}

}  // namespace
}  // namespace tolvane::imaging
