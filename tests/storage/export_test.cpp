/*
 * Checks the export of stored documents as ZIP and PDF, and the ZIP writer by itself. The output
 * leaves through a sink callback that gets the bytes piece by piece; the sinks here collect them,
 * drop them or report an error. Finished archives are saved to a file and read back with python3
 * or unzip, and those checks are skipped where the tool is missing. Page contents are short texts,
 * so the output shows which page and which edit it came from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <random>

#include "helpers.h"
#include "storage/export.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;
using ::testing::ElementsAre;

#ifdef _WIN32
// The archives are checked with python3 and unzip on the Linux side only;
// the Windows build runs the byte-level checks.
int run(const std::string&) { return -1; }
// With no tool found, the tests skip their archive checks and never reach run.
bool haveTool(const char*) { return false; }
#else
// Runs a command and returns its exit status.
int run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  // A command that did not exit normally, for instance one ended by a signal, gives -1 and so
  // cannot pass for success.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// "command -v" is part of the POSIX shell and returns 0 only if the name can be run.
bool haveTool(const char* name) { return run(std::string("command -v ") + name) == 0; }
#endif

class Export : public StoreDir {
 protected:
  // The base part runs first, since opening the store relies on what the fixture has set up.
  void SetUp() override {
    StoreDir::SetUp();
    store_ = Open();
  }
  // Page i holds the text "jpeg-i", counted from 1. The document is fetched again at the end
  // because d was returned before its pages were added.
  Document NewDoc(std::string title, int pages) {
    auto d = store_->CreateDocument(title, "", "", "");
    for (int i = 0; i < pages; ++i) EXPECT_TRUE(store_->AddPage(d.ID, PageOf(fmt::format("jpeg-{}", i + 1))));
    return *store_->GetDocument(d.ID);
  }
  // Writes the archive to a file and returns its path.
  fs::path Save(const std::string& bytes, const char* name = "out.zip") {
    auto p = dir_ / name;
    WriteAll(p, bytes);
    return p;
  }
  // Lists an archive with Python's zipfile: "name|flag_bits|date_time|data" a
  // line, after testzip() found no bad entry.
  std::string PyList(const fs::path& zip) {
    // The script writes its listing to a file, so the names stay UTF-8 whatever the console
    // encoding is. Masking flag_bits with 0x800 keeps only the UTF-8 name flag, so a line shows
    // 2048 or 0.
    auto script = dir_ / "list.py";
    WriteAll(script,
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
             "for i in z.infolist():\n"
             "    assert i.compress_type == zipfile.ZIP_DEFLATED\n"
             "    out.write('%s|%d|%s|%s\\n' % (i.filename, i.flag_bits & 0x800, i.date_time,\n"
             "              z.read(i).decode('latin-1')[:40]))\n");
    auto outFile = dir_ / "list.txt";
    // A failed assertion in the script ends python3 with a non-zero status, and the returned word
    // then breaks the caller's comparison.
    if (run("python3 " + script.string() + " " + zip.string() + " " + outFile.string()) != 0) return "FAILED";
    return ReadAll(outFile);
  }

  // Titles are never blank through the store; a hand-edited record can be.
  Document BlankTitled(int pages) {
    // The title is blanked in meta.json behind the store's back, and the store is opened again so
    // that it reads the changed record.
    auto d = NewDoc("x", pages);
    auto meta = DocDir(d.ID) / "meta.json";
    auto rec = DecodeDocument(ReadAll(meta));
    rec->Title = "   ";
    WriteAll(meta, DumpIndented(ToJSON(*rec)));
    store_ = Open();
    return *store_->GetDocument(d.ID);
  }

  std::shared_ptr<Store> store_;
};

TEST_F(Export, ZipOfADocument) {
  auto d = NewDoc("Счёт: март/2026", 2);
  ASSERT_TRUE(store_->EditPage(d.ID, d.Pages[1].ID, 90, "bw"));
  std::string zip;
  std::vector<size_t> chunks;
  auto name = store_->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
    zip.append(c);
    chunks.push_back(c.size());
    return Ok();
  });
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  // Characters that file names cannot hold become underscores: the colon and the slash are
  // replaced, the space stays.
  EXPECT_EQ(*name, "Счёт_ март_2026.zip");
  // Every piece but the last is a full 4096 bytes. Writing the bound as i + 1 keeps it from
  // wrapping round when there are no pieces.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], 4096u);
  auto p = Save(zip);
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  // Edited images, not the originals; names flagged UTF-8; no date and time.
  EXPECT_EQ(PyList(p),
            "Счёт_ март_2026_page_01.jpg|2048|(1980, 0, 0, 0, 0, 0)|jpeg-1\n"
            "Счёт_ март_2026_page_02.jpg|2048|(1980, 0, 0, 0, 0, 0)|edit:90:bw:jpeg-2\n");
  if (haveTool("unzip")) {
    EXPECT_EQ(run("unzip -t " + p.string()), 0);
  }
}

TEST_F(Export, ZipSkipsMissingPagesKeepingNumbers) {
  auto d = BlankTitled(3);
  // Page 2 loses its image. The others keep the numbers of their places in the document, 01 and
  // 03, so a gap shows that a page is missing.
  fs::remove(DocDir(d.ID) / d.Pages[1].EditFile);
  std::string zip;
  auto name = store_->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
    zip.append(c);
    return Ok();
  });
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Tolvane_Document.zip");
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  EXPECT_EQ(PyList(Save(zip)),
            "Tolvane_Document_page_01.jpg|2048|(1980, 0, 0, 0, 0, 0)|jpeg-1\n"
            "Tolvane_Document_page_03.jpg|2048|(1980, 0, 0, 0, 0, 0)|jpeg-3\n");
}

TEST_F(Export, ZipOfAnEmptyDocumentIsAnEmptyArchive) {
  auto d = NewDoc("Пусто", 0);
  std::string zip;
  auto name = store_->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
    zip.append(c);
    return Ok();
  });
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Пусто.zip");
  // An archive without entries is just the end record: its 4-byte signature and 18 zero bytes, 22
  // in all.
  EXPECT_EQ(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  EXPECT_EQ(PyList(Save(zip)), "");
}

TEST_F(Export, ZipPageNumbersGrowPastTwoDigits) {
  // 101 pages cross the point where two digits are no longer enough: 09 is padded, 99 fits, 100
  // and 101 take three digits.
  auto d = NewDoc("N", 101);
  std::string zip;
  ASSERT_TRUE(store_->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
    zip.append(c);
    return Ok();
  }));
  EXPECT_NE(zip.find("N_page_09.jpg"), std::string::npos);
  EXPECT_NE(zip.find("N_page_99.jpg"), std::string::npos);
  EXPECT_NE(zip.find("N_page_100.jpg"), std::string::npos);
  EXPECT_NE(zip.find("N_page_101.jpg"), std::string::npos);
  if (haveTool("unzip")) EXPECT_EQ(run("unzip -t " + Save(zip).string()), 0);
}

TEST_F(Export, ZipSinkErrorIsReturned) {
  auto big = store_->CreateDocument("big", "", "", "");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_->AddPage(big.ID, PageOf(std::string(20000, 'a' + i))));
  auto small = NewDoc("small", 1);  // fits in one block: written only at the end
  for (const auto& id : {big.ID, small.ID}) {
    int calls = 0;
    auto r = store_->WriteDocumentZIP(id, [&](std::string_view) -> Result<void> {
      ++calls;
      return Fail("соединение закрыто");
    });
    ASSERT_FALSE(r.has_value());
    // The sink's own error has to come back unchanged, so the caller sees why the transfer
    // stopped.
    EXPECT_EQ(r.error().Text(), "соединение закрыто");
    EXPECT_EQ(calls, 1);  // nothing more is written after a failed write
  }
}

TEST_F(Export, UnknownDocument) {
  auto sink = [](std::string_view) -> Result<void> { return Ok(); };
  EXPECT_EQ(store_->WriteDocumentZIP("doc_x", sink).error().Text(), "документ не найден");
  EXPECT_EQ(store_->WriteDocumentPDF("doc_x", "a4", sink).error().Text(), "документ не найден");
}

TEST_F(Export, PdfOfADocument) {
  auto d = NewDoc("Счёт: март/2026", 3);
  ASSERT_TRUE(store_->EditPage(d.ID, d.Pages[0].ID, 180, ""));
  // The missing second page is left out of the PDF without an error, as long as other pages
  // remain.
  fs::remove(DocDir(d.ID) / d.Pages[1].EditFile);
  std::string out;
  auto name = store_->WriteDocumentPDF(d.ID, "fit", [&](std::string_view c) -> Result<void> {
    out.append(c);
    return Ok();
  });
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, "Счёт_ март_2026.pdf");
  // The first page carries its rotation of 180 and an empty colour mode, hence the two colons; the
  // third was never edited.
  EXPECT_EQ(out, "PDF[fit]|edit:180::jpeg-1|jpeg-3");
}

TEST_F(Export, PdfErrors) {
  auto sink = [](std::string_view) -> Result<void> { return Ok(); };
  auto empty = NewDoc("", 0);
  // A document that has no pages and one whose page files are all gone give different messages.
  EXPECT_EQ(store_->WriteDocumentPDF(empty.ID, "a4", sink).error().Text(), "в документе нет страниц");
  auto gone = NewDoc("", 1);
  fs::remove(DocDir(gone.ID) / gone.Pages[0].EditFile);
  EXPECT_EQ(store_->WriteDocumentPDF(gone.ID, "a4", sink).error().Text(), "нет страниц для создания PDF");
  auto one = BlankTitled(1);
  std::string out;
  auto name = store_->WriteDocumentPDF(one.ID, "a4", [&](std::string_view c) -> Result<void> {
    out.append(c);
    return Ok();
  });
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Tolvane_Document.pdf");
  auto failing = store_->WriteDocumentPDF(one.ID, "a4", [](std::string_view) -> Result<void> {
    return Fail("запись не удалась");
  });
  EXPECT_EQ(failing.error().Text(), "запись не удалась");
}

TEST(ZipWriter, LargeAndCompressibleEntriesRoundTrip) {
  auto dir = fs::temp_directory_path() / ("tolvane-zip-" + model::NewUUID());
  fs::create_directories(dir);
  std::string zip;
  ZipWriter zw([&](std::string_view c) -> Result<void> {
    EXPECT_LE(c.size(), 4096u);
    zip.append(c);
    return Ok();
  });
  // The fixed seed gives the same noise in each run. Random bytes hardly shrink, while the run of
  // one letter shrinks to almost nothing, so both extremes of deflate are covered.
  std::mt19937 rng(7);
  std::string noise(3u << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text(1u << 20, 'a');
  ASSERT_TRUE(zw.AddEntry("noise.bin", noise));
  ASSERT_TRUE(zw.AddEntry("text.txt", text));
  ASSERT_TRUE(zw.AddEntry("empty", ""));
  ASSERT_TRUE(zw.Close());
  // Closing ends the archive for good: a second Close and a late entry are both errors.
  EXPECT_FALSE(zw.Close().has_value());
  EXPECT_FALSE(zw.AddEntry("late", "x").has_value());
  // The limit is the 3145728 bytes of noise plus 10485, a hundredth of the text, so the text must
  // really have been compressed.
  EXPECT_LT(zip.size(), noise.size() + text.size() / 100);  // deflated
  WriteAll(dir / "t.zip", zip);
  if (haveTool("unzip")) {
    EXPECT_EQ(run("unzip -t " + (dir / "t.zip").string()), 0);
    ASSERT_EQ(run("cd " + dir.string() + " && unzip -q t.zip"), 0);
    // Comparing the extracted files checks the contents themselves, beyond the checksums that
    // unzip -t tests.
    EXPECT_EQ(ReadAll(dir / "noise.bin"), noise);
    EXPECT_EQ(ReadAll(dir / "text.txt"), text);
    EXPECT_EQ(ReadAll(dir / "empty"), "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::storage
