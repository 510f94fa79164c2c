// The library with the real imaging module behind it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "imaging/edit.h"
#include "imaging/image.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;
using ::testing::StartsWith;

class RealImages : public StoreDir {};

TEST_F(RealImages, PagesEditsAndExports) {
  // Open leaves the store's own image functions in place here, so the sizes below come from real
  // decoding.
  auto store = Open(/*fakeImages=*/false);
  auto d = store->CreateDocument("Акт", "", "", "");
  std::string scan = imaging::GenerateDemoScanJPEG(1);
  auto p = store->AddPage(d.ID, PageOf(scan, 300, "demo"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Width, 840);
  EXPECT_EQ(p->Height, 1188);
  auto thumb = imaging::DecodeJPEG(ReadAll(DocDir(d.ID) / p->ThumbFile));
  ASSERT_TRUE(thumb.has_value());
  // The bound applies to the longer side: 1188 has to shrink to at most 420, and the shorter side
  // follows.
  EXPECT_LE(std::max(thumb->Width, thumb->Height), 420);
  // An unedited page is not encoded again; its edit file has the very bytes of the scan.
  EXPECT_EQ(ReadAll(DocDir(d.ID) / p->EditFile), ReadAll(DocDir(d.ID) / p->OrigFile));

  auto e = store->EditPage(d.ID, p->ID, -90, "grayscale");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // A quarter turn to the left is stored as 270, and width and height trade places both in the
  // record and in the JPEG itself.
  EXPECT_EQ(e->RotationDeg, 270);
  EXPECT_EQ(e->Width, 1188);
  EXPECT_EQ(e->Height, 840);
  auto edited = imaging::DecodeJPEG(ReadAll(DocDir(d.ID) / p->EditFile));
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->Width, 1188);
  EXPECT_EQ(edited->Height, 840);
  EXPECT_EQ(ReadAll(DocDir(d.ID) / p->OrigFile), scan);  // the original stays untouched

  std::string pdf;
  auto name = store->WriteDocumentPDF(d.ID, "a4", [&](std::string_view c) -> Result<void> {
    pdf.append(c);
    return Ok();
  });
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, "Акт.pdf");
  EXPECT_THAT(pdf, StartsWith("%PDF-1.4"));

  std::string zip;
  // The archive arrives in pieces through the sink, so they are joined before being written to a
  // file.
  ASSERT_TRUE(store->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
    zip.append(c);
    return Ok();
  }));
  auto path = dir_ / "a.zip";
  WriteAll(path, zip);
  // The outside check runs only where unzip is installed; its -t option tests every entry against
  // its checksum.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq " + path.string() + " >/dev/null").c_str()), 0);
  }
}

TEST_F(RealImages, UndecodablePageIsRefusedAndNothingStored) {
  auto store = Open(false);
  auto d = store->CreateDocument("x", "", "", "");
  auto p = store->AddPage(d.ID, PageOf("this is no image"));
  ASSERT_FALSE(p.has_value());
  // Only the prefix is compared, because the rest of the text comes from the decoder.
  EXPECT_THAT(p.error().Text(), StartsWith("ошибка декодирования изображения: "));
  EXPECT_TRUE(store->GetDocument(d.ID)->Pages.empty());
  EXPECT_EQ(ListNames(DocDir(d.ID)), std::vector<std::string>{"meta.json"});
}

}  // namespace
}  // namespace tolvane::storage
