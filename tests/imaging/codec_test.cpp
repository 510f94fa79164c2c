// The decoder properties the page repair relies on, on hand-made streams:
// missing or corrupt entropy-coded data fails, bytes skipped in front of the
// end-of-image marker do not.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <png.h>

#include "fixtures.h"
#include "imaging/image.h"

namespace tolvane::imaging {
namespace {

using namespace testing;

// The size fits no MCU grid: with 16-pixel MCUs, 123×77 is coded as 128×80, so this also checks
// that the padding at the right and bottom edges is cut off. The gray run has a single component
// and has to stay Gray8 instead of being widened.
TEST(DecodeJPEG, CleanBaselineDecodesToItsFrameSize) {
  for (bool gray : {false, true}) {
    const std::string jpg = WriteJPEG(TestPattern(123, 77), {.Gray = gray});
    auto img = DecodeJPEG(jpg);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->Width, 123);
    EXPECT_EQ(img->Height, 77);
    EXPECT_EQ(img->Format, gray ? PixelFormat::Gray8 : PixelFormat::RGBA8);
    auto decoded = DecodeImage(jpg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Format, ImageFormat::JPEG);
  }
}

// A flat colour keeps chroma subsampling out of the result, so only colour conversion and
// quantisation can move the values; the tolerance of 3 covers those. The sampled pixel is (16,
// 16), away from the edges. JPEG carries no alpha, so 255 has to come from the decoder.
TEST(DecodeJPEG, ColourPixelsAreOpaqueAndCloseToTheSource) {
  const Image src = Solid(32, 32, 200, 40, 90);
  auto img = DecodeJPEG(WriteJPEG(src, {.Quality = 95}));
  ASSERT_TRUE(img);
  const uint8_t* p = img->Row(16) + 4 * 16;
  EXPECT_NEAR(p[0], 200, 3);
  EXPECT_NEAR(p[1], 40, 3);
  EXPECT_NEAR(p[2], 90, 3);
  EXPECT_EQ(p[3], 255);
}

// A frame height of 0 announces that a DNL segment after the scan will give the line count, here
// 48. Such streams must be refused, not decoded to an empty image. Only the prefix is checked, so
// the rest of the message may change.
TEST(DecodeJPEG, ZeroFrameHeightWithDNLFails) {
  const std::string jpg = WriteJPEG(TestPattern(64, 48));
  const std::string dnl = InsertBeforeEOI(WithFrameHeight(jpg, 0), DNL(48));
  auto img = DecodeJPEG(dnl);
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().Text().find("jpeg: "), std::string::npos);
}

struct CutCase {
  const char* name;
  int hsamp, vsamp;
};

// Each TEST_P of this fixture runs once per sampling layout, because the MCU size, and so the way
// a scan breaks off, depends on the sampling factors.
class DecodeJPEGCut : public ::testing::TestWithParam<CutCase> {};

// The stream is cut halfway between the SOS marker and its end, so the header is whole and the
// scan is not. libjpeg counts both situations as warnings and would fill up the picture; the exact
// texts pin that DecodeJPEG turns them into errors and tell the two causes apart.
TEST_P(DecodeJPEGCut, MissingEntropyDataFailsWithOrWithoutEOI) {
  const CutCase c = GetParam();
  const std::string jpg = WriteJPEG(TestPattern(96, 160), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  const size_t sos = FindMarker(jpg, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  const size_t mid = sos + (jpg.size() - sos) / 2;
  const std::string cut = jpg.substr(0, mid);
  auto noEOI = DecodeJPEG(cut);
  ASSERT_FALSE(noEOI);
  EXPECT_EQ(noEOI.error().Text(), "jpeg: Premature end of JPEG file");

  // With the end-of-image marker present the scan still runs out of data.
  auto withEOI = DecodeJPEG(cut + "\xFF\xD9");
  ASSERT_FALSE(withEOI);
  EXPECT_EQ(withEOI.error().Text(), "jpeg: Corrupt JPEG data: premature end of data segment");
}

// Every row can be decoded here, as just the last two bytes are gone. It still has to fail:
// success depends on reaching the end-of-image marker, not on having received all the rows.
TEST_P(DecodeJPEGCut, CompleteScanWithoutEOIFails) {
  const CutCase c = GetParam();
  const std::string jpg = WriteJPEG(TestPattern(96, 160), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  auto img = DecodeJPEG(WithoutEOI(jpg));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg: Premature end of JPEG file");
}

TEST_P(DecodeJPEGCut, RowsBeyondTheFrameHeightAreSkippedSilently) {
  // The frame says fewer lines than the scan holds: the rest of the scan is
  // extraneous data in front of EOI, and the image is the top of the full
  // one.
  const CutCase c = GetParam();
  // An MCU row is 16 lines high for 4:2:0 and 8 for the other two layouts. The patched frame
  // therefore keeps 48 or 24 of the 160 lines, and the comparison below covers the first 32 or 16
  // of them.
  const int mcu = 8 * c.vsamp;
  const std::string jpg = WriteJPEG(TestPattern(96, 160), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  auto full = DecodeJPEG(jpg);
  ASSERT_TRUE(full);
  auto top = DecodeJPEG(WithFrameHeight(jpg, 3 * mcu));
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(top->Height, 3 * mcu);
  // The last MCU row's chroma upsampling sees the new bottom edge.
  EXPECT_EQ(MaxChannelDiff(*top, *full, 2 * mcu), 0);
}

TEST_P(DecodeJPEGCut, GarbageBeforeEOIIsSkipped) {
  const CutCase c = GetParam();
  const std::string jpg = WriteJPEG(TestPattern(40, 40), {.HSamp = c.hsamp, .VSamp = c.vsamp});
  // The explicit length keeps the bytes behind the zero byte, where a plain C string would end. FF
  // 00 is a stuffed data byte and not a marker, so the decoder has to read on past it to find EOI.
  auto img = DecodeJPEG(InsertBeforeEOI(jpg, std::string("\x12\x34\xFF\x00\x56garbage", 11)));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Height, 40);
}

TEST_P(DecodeJPEGCut, CorruptEntropyDataFails) {
  // Restart markers out of order mean lost data, not a picture to pad.
  const CutCase c = GetParam();
  std::string jpg = WriteJPEG(TestPattern(96, 160), {.HSamp = c.hsamp, .VSamp = c.vsamp, .RestartRows = 1});
  // The search for RST0 starts at SOS so that an equal byte pair in the header tables cannot
  // match. Inside the scan a data byte FF is followed by 00, so FF D0 there is a real restart
  // marker.
  const size_t rst0 = FindMarker(jpg, 0xD0, FindMarker(jpg, 0xDA));
  ASSERT_NE(rst0, std::string::npos);
  // Restart markers count from RST0 to RST7 and start over, so the first one must be RST0. Only
  // the code byte after the FF changes; the entropy data around it stays valid, which leaves the
  // wrong order as the sole defect.
  jpg[rst0 + 1] = static_cast<char>(0xD3);
  auto img = DecodeJPEG(jpg);
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().Text().find("Corrupt JPEG data"), std::string::npos) << img.error().Text();
}

// The lambda returns the case name as the test's suffix; GoogleTest needs these to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sampling, DecodeJPEGCut,
                         ::testing::Values(CutCase{"s444", 1, 1}, CutCase{"s420", 2, 2}, CutCase{"s422", 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeJPEG, BadHuffmanCodeFails) {
  // A run of 0xFF 0x00 pairs decodes as an all-ones code, which no table
  // holds.
  const std::string jpg = WriteJPEG(TestPattern(64, 64), {.HSamp = 1, .VSamp = 1});
  const size_t sos = FindMarker(jpg, 0xDA);
  // The SOS length field is big-endian and counts itself but not the two marker bytes, hence sos +
  // 2 + length. With three components the length is 12, so the data starts at sos + 14.
  const size_t dataStart = sos + 2 + ((static_cast<uint8_t>(jpg[sos + 2]) << 8) | static_cast<uint8_t>(jpg[sos + 3]));
  // Sixteen intact bytes stay in front, so decoding starts normally and fails inside the scan, not
  // at its first code.
  std::string bad = jpg.substr(0, dataStart + 16);
  for (int i = 0; i < 64; i++) bad += std::string("\xFF\x00", 2);
  // The 64 pairs take 128 bytes and replace just as many, so the stream keeps its length, its tail
  // and its EOI. The failure then comes from the bad codes and not from missing data.
  bad += jpg.substr(dataStart + 16 + 128);
  auto img = DecodeJPEG(bad);
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().Text().find("Corrupt JPEG data"), std::string::npos) << img.error().Text();
}

TEST(DecodeImage, PNGDecodesByItsSignature) {
  const Image src = TestPattern(50, 30);
  auto rgb = DecodeImage(WritePNG(src));
  ASSERT_TRUE(rgb) << rgb.error().Text();
  EXPECT_EQ(rgb->Format, ImageFormat::PNG);
  EXPECT_EQ(rgb->Img.Width, 50);
  EXPECT_EQ(rgb->Img.Height, 30);
  ASSERT_EQ(rgb->Img.Format, PixelFormat::RGBA8);
  // PNG is lossless, so all 30 rows must match exactly, including the alpha of 255 that the file
  // does not store.
  EXPECT_EQ(MaxChannelDiff(rgb->Img, src, 30), 0);

  auto gray = DecodeImage(WritePNG(GrayImage(7, 9, 77), false, true));
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->Img.Format, PixelFormat::Gray8);
  // This is the last pixel of the 7×9 image; Gray8 has one byte per pixel, so the column is the
  // index.
  EXPECT_EQ(gray->Img.Row(8)[6], 77);
}

TEST(DecodeImage, PNGAlphaIsPremultiplied) {
  // Only the alpha of pixel 2 in rows 1 and 2 changes; its colour stays 200, 100, 50 in the file.
  // The decoder has to do the multiplication, and alpha 0 has to clear the colour bytes as well.
  // The offset 8 used below is pixel 2 at four bytes each.
  Image src = Solid(4, 4, 200, 100, 50);
  src.Row(1)[4 * 2 + 3] = 128;
  src.Row(2)[4 * 2 + 3] = 0;
  auto img = DecodeImage(WritePNG(src, true));
  ASSERT_TRUE(img);
  const uint8_t* half = img->Img.Row(1) + 8;
  EXPECT_EQ(half[0], 100);  // 200·128/255 = 100.39
  EXPECT_EQ(half[1], 50);
  EXPECT_EQ(half[2], 25);
  EXPECT_EQ(half[3], 128);
  const uint8_t* clear = img->Img.Row(2) + 8;
  EXPECT_EQ(clear[0] | clear[1] | clear[2] | clear[3], 0);
  EXPECT_EQ(img->Img.Row(0)[0], 200);
}

TEST(DecodeImage, PNGVariantsGiveEightBitPixels) {
  // 16-bit samples keep their high byte; palettes, low bit depths and
  // interlacing are expanded.
  RawPNG rgb16{.Width = 2, .Height = 1, .ColorType = PNG_COLOR_TYPE_RGB, .BitDepth = 16};
  // Samples are big-endian pairs. 0xABFF must give 0xAB, which rules out rounding up to 0xAC, and
  // 0x0001 gives 0.
  rgb16.Rows = {{0x12, 0x34, 0xAB, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF}};
  RawPNG gray2{.Width = 4, .Height = 1, .ColorType = PNG_COLOR_TYPE_GRAY, .BitDepth = 2};
  // One byte holds four 2-bit samples, highest bits first: 0, 1, 2, 3. Scaled to the full range by
  // 85 they become 0, 85, 170, 255.
  gray2.Rows = {{0b00011011}};
  RawPNG palette{.Width = 3, .Height = 1, .ColorType = PNG_COLOR_TYPE_PALETTE, .BitDepth = 8};
  palette.Palette = {{10, 20, 30}, {200, 100, 50}, {255, 255, 255}};
  // Entry 2 is white with alpha 0, so after premultiplication the third pixel is all zeros and not
  // 255, 255, 255, 0.
  palette.PaletteAlpha = {255, 255, 0};
  palette.Rows = {{1, 0, 2}};
  // Gray with alpha has to become RGBA even though this pixel is opaque: the colour type decides
  // the format, not the values.
  RawPNG grayAlpha{.Width = 1, .Height = 1, .ColorType = PNG_COLOR_TYPE_GRAY_ALPHA, .BitDepth = 8};
  grayAlpha.Rows = {{200, 255}};
  // Adam7 works in 8×8 blocks, so a side of 9 runs one pixel into the next block both ways. The
  // largest sample is 8 · 20 = 160, so each coordinate stays readable in a byte.
  RawPNG interlaced{.Width = 9, .Height = 9, .ColorType = PNG_COLOR_TYPE_RGB, .Interlaced = true};
  for (int y = 0; y < 9; y++) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 9; x++) row.insert(row.end(), {uint8_t(x * 20), uint8_t(y * 20), 7});
    interlaced.Rows.push_back(row);
  }

  auto a = DecodeImage(WriteRawPNG(rgb16));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->Img.Format, PixelFormat::RGBA8);
  const uint8_t wantA[] = {0x12, 0xAB, 0x00, 255, 0xFF, 0x80, 0x7F, 255};
  EXPECT_EQ(0, std::memcmp(a->Img.Pix.data(), wantA, 8));

  auto b = DecodeImage(WriteRawPNG(gray2));
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->Img.Format, PixelFormat::Gray8);
  const uint8_t wantB[] = {0, 85, 170, 255};
  EXPECT_EQ(0, std::memcmp(b->Img.Pix.data(), wantB, 4));

  auto c = DecodeImage(WriteRawPNG(palette));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->Img.Format, PixelFormat::RGBA8);
  const uint8_t wantC[] = {200, 100, 50, 255, 10, 20, 30, 255, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(c->Img.Pix.data(), wantC, 12));

  auto d = DecodeImage(WriteRawPNG(grayAlpha));
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Img.Format, PixelFormat::RGBA8);
  const uint8_t wantD[] = {200, 200, 200, 255};
  EXPECT_EQ(0, std::memcmp(d->Img.Pix.data(), wantD, 4));

  auto e = DecodeImage(WriteRawPNG(interlaced));
  ASSERT_TRUE(e) << e.error().Text();
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 9; x++) {
      const uint8_t* p = e->Img.Row(y) + 4 * x;
      ASSERT_EQ(p[0], x * 20);
      ASSERT_EQ(p[1], y * 20);
      ASSERT_EQ(p[2], 7);
    }
}

TEST(DecodeImage, TruncatedPNGFails) {
  const std::string png = WritePNG(TestPattern(50, 30));
  auto img = DecodeImage(png.substr(0, png.size() / 2));
  ASSERT_FALSE(img);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(img.error().Text().rfind("png: ", 0), 0u) << img.error().Text();
}

TEST(DecodeImage, RejectsWhatIsNotAnImage) {
  std::mt19937 rng(42);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  // A fixed first byte keeps the random data from starting like a JPEG (FF) or PNG (89) signature.
  random[0] = 'R';
  // SOI and one complete APP0 segment: its length 0x0010 covers bytes 4 to 19, so the input ends
  // exactly where the next marker should begin.
  std::string jpegLooking("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  struct Case {
    // The prefix shows which decoder took the input: a matching signature hands the data over, and
    // the error must then be that decoder's own.
    std::string name, data, prefix;
  } cases[] = {
      {"empty", "", "image: unknown format"},
      {"random", random, "image: unknown format"},
      {"jpeg-looking 20 bytes", jpegLooking, "jpeg: "},
      {"soi+eoi", std::string("\xFF\xD8\xFF\xD9", 4), "jpeg: "},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), "png: "},
  };
  for (const auto& c : cases) {
    auto img = DecodeImage(c.data);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().Text().rfind(c.prefix, 0), 0u) << c.name << ": " << img.error().Text();
  }
}

// Each round adds 10 to 3009 random bytes after SOI. The fixed seed makes a failing round
// repeatable, and EXPECT lets the later rounds run.
TEST(DecodeImage, RandomBytesAfterAJPEGSignatureFail) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    std::string data("\xFF\xD8", 2);
    const int len = 10 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < len; i++) data += static_cast<char>(rng());
    EXPECT_FALSE(DecodeImage(data)) << round;
  }
}

TEST(DecodeJPEG, HugeFrameFailsBeforeTakingMemory) {
  std::string jpg = WriteJPEG(TestPattern(16, 16));
  // After the marker come two length bytes and the precision, so the height is at sof + 5 and the
  // width at sof + 7, both big-endian; 0xEA60 is 60000. As RGBA that would be 14.4 GB. The exact
  // message shows that the size check answered, not the far too short scan.
  const size_t sof = FindMarker(jpg, 0xC0);
  // 60000 × 60000: within the format, far beyond any page.
  jpg[sof + 5] = jpg[sof + 7] = static_cast<char>(0xEA);
  jpg[sof + 6] = jpg[sof + 8] = static_cast<char>(0x60);
  auto img = DecodeJPEG(jpg);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg: image too large");
}

TEST(EncodeJPEG, GrayIsOneComponentAndColourIsHalvedChroma) {
  auto gray = EncodeJPEG(GrayImage(20, 20, 128), 80);
  ASSERT_TRUE(gray);
  EXPECT_EQ(ReadSampling(*gray).Components, 1);

  auto colour = EncodeJPEG(TestPattern(20, 20), 80);
  ASSERT_TRUE(colour);
  // Luma 2×2 against chroma 1×1 means half the chroma resolution in both directions, which is
  // 4:2:0.
  const Sampling s = ReadSampling(*colour);
  EXPECT_EQ(s.Components, 3);
  EXPECT_EQ(s.H0, 2);
  EXPECT_EQ(s.V0, 2);
  EXPECT_EQ(s.H1, 1);
  EXPECT_EQ(s.V1, 1);
  auto back = DecodeJPEG(*colour);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width, 20);
}

TEST(EncodeJPEG, QualityChangesTheStream) {
  const Image img = TestPattern(200, 200);
  auto low = EncodeJPEG(img, 10);
  auto high = EncodeJPEG(img, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size() * 2, high->size());
}

TEST(EncodeJPEG, EmptyImageFails) { EXPECT_FALSE(EncodeJPEG(Image{}, 80)); }

TEST(ReadJPEGInfo, ReadsHeaderWithoutTheScan) {
  const std::string jpg = WriteJPEG(TestPattern(33, 21));
  const size_t sos = FindMarker(jpg, 0xDA);
  // Only the header up to the scan is present; the entropy data is junk.
  std::string headerOnly = jpg.substr(0, sos + 14) + std::string(40, '\x55');
  auto info = ReadJPEGInfo(headerOnly);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Width, 33);
  EXPECT_EQ(info->Height, 21);
  EXPECT_EQ(info->Components, 3);
  // A valid start without a frame header has no size to report and must fail, just like text that
  // is no JPEG at all.
  EXPECT_FALSE(ReadJPEGInfo(std::string("\xFF\xD8\xFF\xD9", 4)));
  EXPECT_FALSE(ReadJPEGInfo("not a jpeg"));
}

}  // namespace
}  // namespace tolvane::imaging
