// PDF builder: layout numbers, object and cross-reference structure, error
// cases.

#include <gtest/gtest.h>

#include <regex>

#include "fixtures.h"
#include "imaging/jpeg.h"
#include "imaging/pdf.h"

namespace tolvane::imaging {
namespace {

using namespace testing;

// A small real JPEG whose frame header claims the size; the builder reads
// headers only, so the picture data never has to match.
std::string jpegClaiming(int width, int height, bool gray = false) {
  return WithFrameHeight(
      [&] {
        std::string jpg = WriteJPEG(TestPattern(16, 16), {.Gray = gray});
        const size_t sof = FindMarker(jpg, 0xC0);
        // From the marker's 0xFF come two marker bytes, two length bytes, one of precision and two
        // of height, so the width is at offsets 7 and 8, high byte first. The height is patched by
        // the outer call.
        jpg[sof + 7] = static_cast<char>(width >> 8);
        jpg[sof + 8] = static_cast<char>(width & 0xFF);
        return jpg;
      }(),
      height);
}

// ASSERT macros work only in functions that return void, so a failed build is recorded with EXPECT
// and an empty string is returned.
std::string build(const std::vector<std::string>& pages, std::string_view layout) {
  auto pdf = BuildFromJPEGs(pages, layout);
  EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error().Text());
  return pdf ? *pdf : std::string();
}

// The body of object n, between "n 0 obj\n" and "\nendobj\n", found through
// the cross-reference table.
std::string objectBody(const std::string& pdf, int n) {
  // The last startxref is the one that counts, hence rfind. It leads to the table, whose second
  // line holds the object count; the entries start after that line.
  const size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  const size_t line = xref + std::string("xref\n0 ").size();
  const size_t entries = pdf.find('\n', line) + 1;
  // Entries are 20 bytes long and entry 0 is the head of the free list, so object n is at 20 · n.
  // Its first 10 digits are the byte offset of the object.
  const size_t offset = std::stoul(pdf.substr(entries + 20 * static_cast<size_t>(n), 10));
  const std::string head = std::to_string(n) + " 0 obj\n";
  EXPECT_EQ(pdf.compare(offset, head.size(), head), 0) << n;
  const size_t start = offset + head.size();
  const size_t end = pdf.find("\nendobj\n", start);
  return pdf.substr(start, end - start);
}

std::string contentStream(const std::string& pdf, int page) {
  // Objects 1 and 2 are the catalog and the page list. Page p, from 0, then takes three in a row:
  // the page at 3p + 3, its content at 3p + 4 and its image at 3p + 5.
  const std::string body = objectBody(pdf, 3 * page + 4);
  const size_t s = body.find("stream\n") + 7;
  return body.substr(s, body.rfind("endstream") - s);
}

TEST(BuildFromJPEGs, PortraitA4Page) {
  const std::string pdf = build({jpegClaiming(2480, 3508)}, "a4");
  // The four bytes above 0x7F in the second line tell file transfer tools that the file is binary.
  EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
  EXPECT_EQ(objectBody(pdf, 1), "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(objectBody(pdf, 2), "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>");
  EXPECT_EQ(objectBody(pdf, 3),
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /XObject << /Im0 5 0 R >> >> "
            "/Contents 4 0 R >>");
  // The picture is 595.28 - 2 · 10 = 575.28 wide, so its height is 575.28 · 3508/2480 = 813.74,
  // and the space left is split evenly: (841.89 - 813.74)/2 = 14.07. Length 45 runs from the "q"
  // through the newline after "Q".
  EXPECT_EQ(objectBody(pdf, 4),
            "<< /Length 45 >>\nstream\nq\n575.28 0 0 813.74 10.00 14.07 cm\n/Im0 Do\nQ\nendstream");
}

TEST(BuildFromJPEGs, SheetsAndPlacement) {
  // On a4 the sheet turns with the picture, and the picture is scaled to fit inside the margins
  // and centred. With fit the sheet is 595.28 wide whatever the shape, and its height follows:
  // 595.28 · 2480/3508 = 420.84. Layout names are case-sensitive, so "Fit" gets the a4 treatment.
  struct Case {
    const char* name;
    int w, h;
    const char* layout;
    const char* mediaBox;
    const char* cm;
  } cases[] = {
      {"portrait a4", 2480, 3508, "a4", "[0 0 595.28 841.89]", "575.28 0 0 813.74 10.00 14.07 cm"},
      {"landscape a4", 3508, 2480, "a4", "[0 0 841.89 595.28]", "813.74 0 0 575.28 14.07 10.00 cm"},
      {"square counts as portrait", 1000, 1000, "", "[0 0 595.28 841.89]", "575.28 0 0 575.28 10.00 133.31 cm"},
      {"fit", 2480, 3508, "fit", "[0 0 595.28 842.03]", "595.28 0 0 842.03 0.00 0.00 cm"},
      {"fit landscape", 3508, 2480, "fit", "[0 0 595.28 420.84]", "595.28 0 0 420.84 0.00 0.00 cm"},
      {"unknown layout is a4", 3508, 2480, "Fit", "[0 0 841.89 595.28]", "813.74 0 0 575.28 14.07 10.00 cm"},
  };
  for (const auto& c : cases) {
    const std::string pdf = build({jpegClaiming(c.w, c.h)}, c.layout);
    EXPECT_NE(objectBody(pdf, 3).find(std::string("/MediaBox ") + c.mediaBox), std::string::npos) << c.name;
    EXPECT_EQ(contentStream(pdf, 0), std::string("q\n") + c.cm + "\n/Im0 Do\nQ\n") << c.name;
  }
}

TEST(BuildFromJPEGs, ImagesAreEmbeddedUnchanged) {
  const std::string colour = WriteJPEG(TestPattern(30, 20));
  const std::string gray = WriteJPEG(TestPattern(12, 40), {.Gray = true});
  const std::string pdf = build({colour, gray}, "a4");
  EXPECT_EQ(objectBody(pdf, 5), "<< /Type /XObject /Subtype /Image /Width 30 /Height 20 /ColorSpace /DeviceRGB "
                                "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
                                    std::to_string(colour.size()) + " >>\nstream\n" + colour + "\nendstream");
  // The second page's image is object 8. A one-component JPEG has to be declared DeviceGray, or a
  // viewer would read its samples as RGB.
  EXPECT_EQ(objectBody(pdf, 8), "<< /Type /XObject /Subtype /Image /Width 12 /Height 40 /ColorSpace /DeviceGray "
                                "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
                                    std::to_string(gray.size()) + " >>\nstream\n" + gray + "\nendstream");
}

TEST(BuildFromJPEGs, ThreePagesCrossReference) {
  const std::vector<std::string> pages = {jpegClaiming(100, 200), jpegClaiming(300, 100), jpegClaiming(50, 50)};
  const std::string pdf = build(pages, "a4");
  EXPECT_EQ(objectBody(pdf, 2), "<< /Type /Pages /Kids [ 3 0 R 6 0 R 9 0 R ] /Count 3 >>");
  // Three pages make 2 + 3 · 3 = 11 objects, and the free entry 0 brings the table to 12.
  const size_t xref = pdf.find("xref\n0 12\n0000000000 65535 f \n");
  ASSERT_NE(xref, std::string::npos);
  // Every entry is 20 bytes and points at its object; objects are in order.
  const size_t first = xref + std::string("xref\n0 12\n").size();
  size_t previous = 0;
  for (int n = 1; n <= 11; n++) {
    const std::string entry = pdf.substr(first + 20 * n, 20);
    // The format fixes each entry at 20 bytes: 10 digits, a space, 5 digits, a space, the letter,
    // a space and a newline. Readers compute entry positions from that width.
    ASSERT_TRUE(std::regex_match(entry, std::regex("[0-9]{10} 00000 n \n"))) << entry;
    const size_t offset = std::stoul(entry.substr(0, 10));
    EXPECT_GT(offset, previous);
    previous = offset;
    EXPECT_EQ(pdf.compare(offset, std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0) << n;
  }
  const std::string tail = "trailer\n<< /Size 12 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  EXPECT_EQ(pdf.substr(pdf.size() - tail.size()), tail);
  // The table must end exactly where the trailer begins, so there are no extra entries or stray
  // bytes between them.
  EXPECT_EQ(first + 20 * 12, pdf.size() - tail.size());
  EXPECT_EQ(pdf.find("12 0 obj"), std::string::npos);
}

TEST(BuildFromJPEGs, UnusablePagesAreLeftOut) {
  const std::string good = WriteJPEG(TestPattern(20, 20));
  const std::vector<std::string> pages = {"", "123456789", good, "not a jpeg but long", jpegClaiming(10, 0),
                                          std::string("\xFF\xD8\xFF\xD9\0\0\0\0\0\0", 10), good};
  const std::string pdf = build(pages, "a4");
  // Object numbers are given to usable pages only, so the two good ones get 3 and 6 although they
  // stand third and last in the input. The table has 2 + 2 · 3 + 1 = 9 entries.
  EXPECT_EQ(objectBody(pdf, 2), "<< /Type /Pages /Kids [ 3 0 R 6 0 R ] /Count 2 >>");
  EXPECT_NE(pdf.find("xref\n0 9\n"), std::string::npos);
}

TEST(BuildFromJPEGs, Errors) {
  // An empty list and a list without one usable page are told apart by their messages.
  EXPECT_EQ(BuildFromJPEGs(std::vector<std::string>{}, "a4").error().Text(), "нет страниц для создания PDF");
  EXPECT_EQ(BuildFromJPEGs(std::vector<std::string>{"", "123456789"}, "a4").error().Text(),
            "не удалось декодировать JPEG-страницы для PDF");
}

TEST(BuildFromJPEGs, WriterGetsTheWholeFileInOneCall) {
  const std::vector<std::string> pages = {WriteJPEG(TestPattern(20, 20)), WriteJPEG(TestPattern(30, 10))};
  int calls = 0;
  std::string got;
  auto ok = BuildFromJPEGs(pages, "fit", [&](std::string_view data) -> Result<void> {
    calls++;
    // The view is copied, because the data behind it need not outlive the call.
    got.assign(data);
    return Ok();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls, 1);
  // Both forms must give identical bytes, so the output cannot hold anything that changes between
  // runs, such as a time stamp.
  EXPECT_EQ(got, *BuildFromJPEGs(pages, "fit"));

  auto failed = BuildFromJPEGs(pages, "a4", [](std::string_view) -> Result<void> { return Fail("соединение закрыто"); });
  ASSERT_FALSE(failed);
  // The writer's error comes back word for word, with nothing put in front of it.
  EXPECT_EQ(failed.error().Text(), "соединение закрыто");

  // The counter is reset because the first part of the test already used it. With no usable page
  // the writer must not be called at all, so a caller does not end up with an empty or partial
  // file.
  calls = 0;
  auto none = BuildFromJPEGs(std::vector<std::string>{"x"}, "a4", [&](std::string_view) -> Result<void> {
    calls++;
    return Ok();
  });
  EXPECT_FALSE(none);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tolvane::imaging
