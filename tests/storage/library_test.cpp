/*
 * Drives a Store through the life of its documents: creating, editing, moving, renaming, deleting,
 * purging and reloading from disk. The Library fixture opens the store over a fresh folder with
 * fake image work and a clock that tests step by hand, so file contents, sizes and timestamps can
 * be compared exactly. Many tests change something through the store and then compare the returned
 * value, the record in memory and the files in the document's folder. Tests of loading plant
 * folders first and open a second store over the same directory. The rest cover file name
 * cleaning, the JSON codecs and a data folder with a Cyrillic name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "helpers.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;
using ::testing::ElementsAre;

class Library : public StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    store_ = Open();
    // The lambda reads the member at each call, so a test moves the store's time just by changing
    // clock_. Stores that a test opens later with Open do not get this clock.
    store_->SetClockForTesting([this] { return clock_; });
  }
  // Page number n holds the data jpeg1, jpeg2 and so on, which lets a test recognise its files.
  // The document is fetched again at the end because d was copied before the pages were added. The
  // result is a snapshot and does not follow later changes.
  Document NewDoc(int pages = 0, std::string title = "Документ") {
    auto d = store_->CreateDocument(title, "Анна", "prof_1", "Brother");
    for (int i = 0; i < pages; ++i) {
      auto p = store_->AddPage(d.ID, PageOf(fmt::format("jpeg{}", i + 1)));
      EXPECT_TRUE(p.has_value());
    }
    return *store_->GetDocument(d.ID);
  }
  // The record on disk agrees with the one in memory.
  void ExpectMetaOnDisk(const std::string& id) {
    auto disk = DecodeDocument(ReadAll(DocDir(id) / "meta.json"));
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(*disk, *store_->GetDocument(id));
  }

  std::shared_ptr<Store> store_;
  int64_t clock_ = 1767000000;
};

TEST_F(Library, CreateDocumentDefaults) {
  // Titles and authors of spaces alone count as missing: the title becomes a timestamped one and
  // the author the guest name.
  auto d = store_->CreateDocument("   ", "  ", "prof_1", "Brother");
  EXPECT_TRUE(std::regex_match(d.ID, std::regex("doc_[0-9]{13}_[0-9a-f]{6}"))) << d.ID;
  EXPECT_TRUE(std::regex_match(d.Title, std::regex("Скан_[0-9]{8}_[0-9]{6}"))) << d.Title;
  EXPECT_EQ(d.Author, "Гость");
  EXPECT_EQ(d.ScannerID, "prof_1");
  EXPECT_EQ(d.ScannerName, "Brother");
  EXPECT_EQ(d.CreatedAt, clock_);
  EXPECT_EQ(d.UpdatedAt, clock_);
  EXPECT_TRUE(d.Pages.empty());
  ASSERT_TRUE(fs::exists(DocDir(d.ID) / "meta.json"));
  std::string meta = ReadAll(DocDir(d.ID) / "meta.json");
  // The whole file is compared as text, which pins the member order, the two-space indent, the
  // form of an empty page list and the absence of a final line feed.
  EXPECT_EQ(meta, fmt::format("{{\n  \"id\": \"{}\",\n  \"title\": \"{}\",\n  \"author\": \"Гость\",\n"
                              "  \"scannerId\": \"prof_1\",\n  \"scannerName\": \"Brother\",\n"
                              "  \"createdAt\": {},\n  \"updatedAt\": {},\n  \"pages\": []\n}}",
                              d.ID, d.Title, clock_, clock_));

  auto named = store_->CreateDocument("  Договор <1> & 2  ", " Иван ", "", "");
  EXPECT_EQ(named.Title, "Договор <1> & 2");
  EXPECT_EQ(named.Author, "Иван");
  EXPECT_NE(ReadAll(DocDir(named.ID) / "meta.json").find("Договор \\u003c1\\u003e \\u0026 2"), std::string::npos);
  EXPECT_EQ(*store_->GetDocument(named.ID), named);
}

TEST_F(Library, AddPageWritesThreeFilesAndTheRecord) {
  auto d = store_->CreateDocument("Д", "", "", "");
  // Moving the clock separates the two times: the page's CreatedAt and the document's UpdatedAt
  // must show the new value, the document's CreatedAt the old one.
  clock_ += 10;
  auto p = store_->AddPage(d.ID, PageOf("JPEGDATA", 600, "wsd"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(std::regex_match(p->ID, std::regex("pg_[0-9]{13}_[0-9a-f]{5}"))) << p->ID;
  EXPECT_EQ(p->OrigFile, p->ID + "_orig.jpg");
  EXPECT_EQ(p->EditFile, p->ID + "_edit.jpg");
  EXPECT_EQ(p->ThumbFile, p->ID + "_thumb.jpg");
  EXPECT_EQ(p->Width, 100);
  EXPECT_EQ(p->Height, 200);
  EXPECT_EQ(p->DPI, 600);
  EXPECT_EQ(p->Protocol, "wsd");
  EXPECT_EQ(p->RotationDeg, 0);
  EXPECT_EQ(p->Filter, "original");
  EXPECT_EQ(p->Version, 1);
  EXPECT_EQ(p->CreatedAt, clock_);
  // A new page has not been rendered, so its edit file starts as a byte copy of the original. The
  // thumbnail's text shows that the store asked for a bound of 420.
  EXPECT_EQ(ReadAll(DocDir(d.ID) / p->OrigFile), "JPEGDATA");
  EXPECT_EQ(ReadAll(DocDir(d.ID) / p->EditFile), "JPEGDATA");
  EXPECT_EQ(ReadAll(DocDir(d.ID) / p->ThumbFile), "thumb420:JPEGDATA");
  auto got = store_->GetDocument(d.ID);
  ASSERT_EQ(got->Pages.size(), 1u);
  EXPECT_EQ(got->Pages[0], *p);
  EXPECT_EQ(got->UpdatedAt, clock_);
  ExpectMetaOnDisk(d.ID);
  // The page record's members in their fixed order, no final line feed.
  EXPECT_EQ(ReadAll(DocDir(d.ID) / "meta.json"),
            fmt::format("{{\n  \"id\": \"{0}\",\n  \"title\": \"Д\",\n  \"author\": \"Гость\",\n"
                        "  \"scannerId\": \"\",\n  \"scannerName\": \"\",\n  \"createdAt\": {1},\n"
                        "  \"updatedAt\": {2},\n  \"pages\": [\n    {{\n      \"id\": \"{3}\",\n"
                        "      \"origFile\": \"{3}_orig.jpg\",\n      \"editFile\": \"{3}_edit.jpg\",\n"
                        "      \"thumbFile\": \"{3}_thumb.jpg\",\n      \"width\": 100,\n      \"height\": 200,\n"
                        "      \"dpi\": 600,\n      \"protocol\": \"wsd\",\n      \"rotationDeg\": 0,\n"
                        "      \"filter\": \"original\",\n      \"version\": 1,\n      \"createdAt\": {2}\n"
                        "    }}\n  ]\n}}",
                        d.ID, d.CreatedAt, clock_, p->ID));
  // ListNames sorts, and the three page files share the page id as prefix, so they come in the
  // order edit, orig, thumb. A leftover temporary file would make the match fail.
  EXPECT_THAT(ListNames(DocDir(d.ID)), ElementsAre("meta.json", p->EditFile, p->OrigFile, p->ThumbFile));

  auto p2 = store_->AddPage(d.ID, PageOf("SECOND"));
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(store_->GetDocument(d.ID)->Pages.back().ID, p2->ID);  // always appended
}

TEST_F(Library, AddPageOfUndecodableDataStoresNothing) {
  auto d = store_->CreateDocument("Д", "", "", "");
  auto p = store_->AddPage(d.ID, PageOf("bad image"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "ошибка декодирования изображения: bad data");
  EXPECT_TRUE(store_->GetDocument(d.ID)->Pages.empty());
  // The folder must still hold the record alone, so a decoding failure may not leave even the
  // original behind.
  EXPECT_THAT(ListNames(DocDir(d.ID)), ElementsAre("meta.json"));
}

TEST_F(Library, AddPageToAMissingDocument) {
  auto d = store_->CreateDocument("Д", "", "", "");
  ASSERT_TRUE(store_->DeleteDocument(d.ID));
  auto p = store_->AddPage(d.ID, PageOf("x"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "документ " + d.ID + " не найден");
  // The failed append must not bring the deleted document's folder back. The next test is the
  // counterpart, where the record still exists and only the folder is gone.
  EXPECT_FALSE(fs::exists(DocDir(d.ID)));
}

TEST_F(Library, AddPageRecreatesAMissingFolder) {
  auto d = store_->CreateDocument("Д", "", "", "");
  // The folder vanishes behind the store's back while the record stays in memory. AddPage has to
  // create it again and write a complete meta.json, not only the page files.
  fs::remove_all(DocDir(d.ID));
  auto p = store_->AddPage(d.ID, PageOf("x"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ExpectMetaOnDisk(d.ID);
}

TEST_F(Library, AddPageWriteFailureLeavesTheRecord) {
  auto d = store_->CreateDocument("Д", "", "", "");
  fs::remove_all(DocDir(d.ID));
  // A regular file now sits where the folder should be, so neither the folder nor files in it can
  // be created. The page must then not appear in the record either.
  WriteAll(DocDir(d.ID), "not a folder");
  auto p = store_->AddPage(d.ID, PageOf("x"));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(store_->GetDocument(d.ID)->Pages.empty());
}

TEST_F(Library, EditPageRotationAndFilter) {
  auto d = NewDoc(1);
  const auto& page = d.Pages[0];
  struct Case {
    int64_t rotation;
    std::string filter;
    int64_t wantRotation;
    std::string wantFilter;
  };
  // Rotations are reduced to 0..359: -90 becomes 270, 450 becomes 90 and 720 becomes 0. The
  // smallest int64 leaves a remainder of -8 and so ends at 352, which also shows that it must not
  // be negated on the way. The repeated 90 with document checks that an edit that changes nothing
  // still counts as one.
  const std::vector<Case> cases = {
      {-90, "grayscale", 270, "grayscale"}, {720, "", 0, "original"}, {450, "bw", 90, "bw"},
      {90, "document", 90, "document"},     {90, "document", 90, "document"}, {-1, "original", 359, "original"},
      {INT64_MIN, "", (INT64_MIN % 360) + 360, "original"},
  };
  int64_t version = 1;
  for (const auto& c : cases) {
    clock_ += 5;
    // The file names come from the snapshot taken before the edits. That works because an edit
    // replaces the contents of the page's files and keeps their names.
    auto p = store_->EditPage(d.ID, page.ID, c.rotation, c.filter);
    ASSERT_TRUE(p.has_value()) << c.rotation << " " << p.error().Text();
    EXPECT_EQ(p->RotationDeg, c.wantRotation) << c.rotation;
    // The record and the renderer see an empty filter differently: the record stores original,
    // while the renderer gets the empty string. For the rotation of 720 the edit file therefore
    // reads edit:0::jpeg1.
    EXPECT_EQ(p->Filter, c.wantFilter);
    // Every successful edit adds exactly one, so the seven cases take the version from 1 to 8.
    EXPECT_EQ(p->Version, ++version);
    bool turned = c.wantRotation == 90 || c.wantRotation == 270;
    EXPECT_EQ(p->Width, turned ? 200 : 100);
    EXPECT_EQ(p->Height, turned ? 100 : 200);
    // Rendered from the untouched original every time, with the filter as asked.
    EXPECT_EQ(ReadAll(DocDir(d.ID) / page.EditFile), fmt::format("edit:{}:{}:jpeg1", c.wantRotation, c.filter));
    EXPECT_EQ(ReadAll(DocDir(d.ID) / page.ThumbFile), fmt::format("thumb420:{}:{}", c.wantRotation, c.filter));
    EXPECT_EQ(ReadAll(DocDir(d.ID) / page.OrigFile), "jpeg1");
    auto got = store_->GetDocument(d.ID);
    EXPECT_EQ(got->Pages[0], *p);
    EXPECT_EQ(got->UpdatedAt, clock_);
  }
  ExpectMetaOnDisk(d.ID);
  // Four names are meta.json plus the original, edit and thumbnail of the single page.
  EXPECT_EQ(ListNames(DocDir(d.ID)).size(), 4u);  // no temporary files left
}

TEST_F(Library, EditPageErrors) {
  auto d = NewDoc(1);
  auto before = *store_->GetDocument(d.ID);
  auto e1 = store_->EditPage("doc_nope", d.Pages[0].ID, 90, "");
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().Text(), "документ не найден");
  auto e2 = store_->EditPage(d.ID, "pg_nope", 90, "");
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().Text(), "страница не найдена");
  auto e3 = store_->EditPage(d.ID, d.Pages[0].ID, 90, "fail");
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().Text(), "render failed");
  // With the original gone there is nothing to render from, so this edit has to fail even though
  // the record and the edit file are intact.
  fs::remove(DocDir(d.ID) / d.Pages[0].OrigFile);
  auto e4 = store_->EditPage(d.ID, d.Pages[0].ID, 90, "");
  ASSERT_FALSE(e4.has_value());
  // After four failed edits the whole record must equal the earlier copy, Version included, and
  // the edit file must still hold its first contents.
  EXPECT_EQ(*store_->GetDocument(d.ID), before);
  EXPECT_EQ(ReadAll(DocDir(d.ID) / d.Pages[0].EditFile), "jpeg1");
}

TEST_F(Library, MovePageSwaps) {
  auto d = NewDoc(3);
  // Reads the current order from the store at each call. The document is kept in a local because
  // looping directly over the pages of the returned temporary would leave the loop with a dangling
  // reference.
  auto ids = [&] {
    std::vector<std::string> out;
    auto doc = store_->GetDocument(d.ID);
    for (const auto& p : doc->Pages) out.push_back(p.ID);
    return out;
  };
  const auto orig = ids();
  // Without this step an UpdatedAt wrongly stamped by a move that does nothing would equal the old
  // value and go unnoticed.
  clock_ += 100;
  // The page is at index 0 of 3, so all four targets fall outside the list. Such a move succeeds
  // and changes nothing; the two extremes check that the range test copes with the ends of the
  // type.
  for (int64_t delta : std::vector<int64_t>{-1, 3, INT64_MIN, INT64_MAX}) {
    ASSERT_TRUE(store_->MovePage(d.ID, orig[0], delta)) << delta;
    EXPECT_EQ(ids(), orig);
  }
  EXPECT_EQ(store_->GetDocument(d.ID)->UpdatedAt, d.UpdatedAt);  // nothing moved, nothing changed

  // The page trades places with the one at the target index, and those between stay put: 1,2,3
  // becomes 3,2,1. Taking the page out and inserting it again would give 2,3,1.
  ASSERT_TRUE(store_->MovePage(d.ID, orig[0], 2));
  EXPECT_EQ(ids(), (std::vector<std::string>{orig[2], orig[1], orig[0]}));
  EXPECT_EQ(store_->GetDocument(d.ID)->UpdatedAt, clock_);
  // The middle page is still at index 1, so a delta of -1 swaps it with the page now in front.
  ASSERT_TRUE(store_->MovePage(d.ID, orig[1], -1));
  EXPECT_EQ(ids(), (std::vector<std::string>{orig[1], orig[2], orig[0]}));
  ExpectMetaOnDisk(d.ID);

  auto e = store_->MovePage(d.ID, "pg_nope", 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "страница не найдена");
  auto e2 = store_->MovePage("doc_nope", orig[0], 1);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().Text(), "документ не найден");
}

TEST_F(Library, DeletePage) {
  auto d = NewDoc(2);
  clock_ += 50;
  // Deleting an unknown page succeeds, unlike editing or moving one, and still stamps UpdatedAt.
  // Only an unknown document is an error.
  ASSERT_TRUE(store_->DeletePage(d.ID, "pg_unknown"));
  EXPECT_EQ(store_->GetDocument(d.ID)->UpdatedAt, clock_);
  EXPECT_EQ(store_->GetDocument(d.ID)->Pages.size(), 2u);

  ASSERT_TRUE(store_->DeletePage(d.ID, d.Pages[0].ID));
  auto got = store_->GetDocument(d.ID);
  ASSERT_EQ(got->Pages.size(), 1u);
  EXPECT_EQ(got->Pages[0].ID, d.Pages[1].ID);
  EXPECT_THAT(ListNames(DocDir(d.ID)),
              ElementsAre("meta.json", d.Pages[1].EditFile, d.Pages[1].OrigFile, d.Pages[1].ThumbFile));
  ExpectMetaOnDisk(d.ID);
  auto e = store_->DeletePage("doc_nope", d.Pages[1].ID);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "документ не найден");
}

TEST_F(Library, RenameDocument) {
  auto d = NewDoc();
  clock_ += 7;
  // A blank title is accepted but ignored. The clock has moved by 7, so comparing the whole record
  // also proves that UpdatedAt was left alone.
  ASSERT_TRUE(store_->RenameDocument(d.ID, "   "));
  EXPECT_EQ(*store_->GetDocument(d.ID), d);
  ASSERT_TRUE(store_->RenameDocument(d.ID, "  Новое название  "));
  EXPECT_EQ(store_->GetDocument(d.ID)->Title, "Новое название");
  EXPECT_EQ(store_->GetDocument(d.ID)->UpdatedAt, clock_);
  ExpectMetaOnDisk(d.ID);
  auto e = store_->RenameDocument("doc_nope", "x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "документ не найден");
}

TEST_F(Library, DeleteDocumentRemovesTheFolder) {
  auto d = NewDoc(2);
  // A file the record does not mention shows that the folder goes as a whole, not just the files
  // the pages name.
  WriteAll(DocDir(d.ID) / "extra.txt", "x");
  ASSERT_TRUE(store_->DeleteDocument(d.ID));
  EXPECT_FALSE(fs::exists(DocDir(d.ID)));
  EXPECT_FALSE(store_->GetDocument(d.ID).has_value());
  auto e = store_->DeleteDocument(d.ID);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "документ не найден");
}

TEST_F(Library, PageFilePaths) {
  auto d = NewDoc(1);
  auto edit = store_->GetPageFilePath(d.ID, d.Pages[0].ID, false);
  auto thumb = store_->GetPageFilePath(d.ID, d.Pages[0].ID, true);
  ASSERT_TRUE(edit && thumb);
  EXPECT_EQ(fs::path(*edit), DocDir(d.ID) / d.Pages[0].EditFile);
  EXPECT_EQ(fs::path(*thumb), DocDir(d.ID) / d.Pages[0].ThumbFile);
  EXPECT_EQ(store_->GetPageFilePath("doc_x", d.Pages[0].ID, false).error().Text(), "документ не найден");
  EXPECT_EQ(store_->GetPageFilePath(d.ID, "pg_x", true).error().Text(), "страница не найдена");
}

TEST_F(Library, ListMostRecentlyUpdatedFirstAndCopies) {
  auto a = NewDoc();
  clock_ += 10;
  auto b = NewDoc();
  clock_ += 10;
  auto c = NewDoc();
  clock_ += 10;
  // Renaming stamps the oldest document last. With the start at T the update times are a at T+30,
  // c at T+20 and b at T+10, hence the order a, c, b.
  ASSERT_TRUE(store_->RenameDocument(a.ID, "Свежий"));
  auto list = store_->ListDocuments();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, a.ID);
  EXPECT_EQ(list[1].ID, c.ID);
  EXPECT_EQ(list[2].ID, b.ID);
  // The list holds copies, so changing an entry must not reach the store's own record.
  list[0].Title = "changed";
  EXPECT_EQ(store_->GetDocument(a.ID)->Title, "Свежий");
  EXPECT_FALSE(store_->GetDocument("doc_none").has_value());
}

TEST_F(Library, PurgeByRetention) {
  auto old = NewDoc(1);
  clock_ += 2 * 3600;
  auto fresh = NewDoc(1);
  clock_ += 23 * 3600;  // old: 25 h, fresh: 23 h
  EXPECT_EQ(store_->PurgeExpiredDocuments(), 0);  // retention 0 keeps everything
  // The 24 is the retention in hours. It is measured from the last update, so the document aged 25
  // hours goes and the one aged 23 stays.
  ASSERT_TRUE(store_->UpdateHubSettingsFull("", std::nullopt, std::nullopt, 24, std::nullopt));
  EXPECT_EQ(store_->PurgeExpiredDocuments(), 1);
  EXPECT_FALSE(store_->GetDocument(old.ID).has_value());
  EXPECT_FALSE(fs::exists(DocDir(old.ID)));
  EXPECT_TRUE(store_->GetDocument(fresh.ID).has_value());
  // Exactly at the cut-off is kept.
  clock_ = fresh.UpdatedAt + 24 * 3600;
  EXPECT_EQ(store_->PurgeExpiredDocuments(), 0);
  // This many hours cannot be turned into seconds within an int64. The store must treat it as a
  // limit that is never reached rather than let the product wrap and purge everything.
  ASSERT_TRUE(store_->UpdateHubSettingsFull("", std::nullopt, std::nullopt, INT64_MAX, std::nullopt));
  clock_ += 1000 * 3600;
  EXPECT_EQ(store_->PurgeExpiredDocuments(), 0);
}

TEST_F(Library, ReopenLoadsTheSameLibrary) {
  auto a = NewDoc(2);
  // The edit gives the stored page a rotation, filter and version other than the defaults, so the
  // reload has to bring those back too.
  ASSERT_TRUE(store_->EditPage(a.ID, a.Pages[1].ID, 90, "bw"));
  auto b = NewDoc(0);
  auto before = store_->ListDocuments();
  auto again = Open();
  auto after = again->ListDocuments();
  // The clock stood still, so both documents have the same UpdatedAt. Equal lists therefore also
  // require ties to come out in the same order after a reload.
  EXPECT_EQ(after, before);
}

TEST_F(Library, LoadSkipsBadFoldersAndLeavesThemAlone) {
  auto good = NewDoc(1);
  auto docs = dir_ / "docs";
  // Each planted folder breaks one rule: no record, cut-off JSON, text where a number belongs, an
  // empty id, and an id that is a path.
  WriteAll(docs / "no_meta" / "page.jpg", "x");
  WriteAll(docs / "bad_json" / "meta.json", "{\"id\": ");
  WriteAll(docs / "wrong_type" / "meta.json", R"({"id": "wrong_type", "createdAt": "now"})");
  WriteAll(docs / "empty_id" / "meta.json", R"({"id": ""})");
  WriteAll(docs / "escape" / "meta.json", R"({"id": "../../outside"})");
  // One file name that leads out of the folder is enough to reject the whole record, not just the
  // page that has it.
  WriteAll(docs / "escape_file" / "meta.json",
           R"({"id": "escape_file", "pages": [{"id": "p", "origFile": "a", "editFile": "../../../etc/passwd", "thumbFile": "t"}]})");
  // A null page list is the tolerated case: the document loads with no pages.
  WriteAll(docs / "no_pages" / "meta.json", R"({"id": "no_pages", "title": "Без страниц", "pages": null})");
  WriteAll(docs / "stray.json", "{}");
  auto s = Open();
  auto list = s->ListDocuments();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.ID);
  // The list comes ordered by update time, so the ids are sorted to make the comparison
  // independent of it.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{good.ID, "no_pages"}));
  EXPECT_TRUE(s->GetDocument("no_pages")->Pages.empty());
  // Skipping must not mean deleting: a folder the store cannot read may still hold someone's
  // pages.
  for (const char* left : {"no_meta", "bad_json", "wrong_type", "empty_id", "escape", "escape_file"})
    EXPECT_TRUE(fs::exists(docs / left)) << left;
  EXPECT_TRUE(fs::exists(docs / "no_meta" / "page.jpg"));
}

TEST_F(Library, LoadedRecordUsesItsOwnFolder) {
  // A record whose id names another folder: every operation stays in the
  // folder it was loaded from.
  auto docs = dir_ / "docs";
  // This folder has no meta.json, so it is not a document itself. It is there to show whether an
  // operation builds its path from the id instead of the folder the record came from.
  WriteAll(docs / "victim" / "keep.txt", "x");
  WriteAll(docs / "folder_a" / "meta.json",
           R"({"id": "victim", "title": "A", "pages": [{"id": "p1", "origFile": "p1_orig.jpg", "editFile": "p1_edit.jpg", "thumbFile": "p1_thumb.jpg"}]})");
  WriteAll(docs / "folder_a" / "p1_orig.jpg", "orig");
  // The thumbnail named in the record is not written, so loading must not depend on the page files
  // being there.
  WriteAll(docs / "folder_a" / "p1_edit.jpg", "edit");
  auto s = Open();
  ASSERT_TRUE(s->GetDocument("victim").has_value());
  EXPECT_EQ(fs::path(*s->GetPageFilePath("victim", "p1", false)), docs / "folder_a" / "p1_edit.jpg");
  ASSERT_TRUE(s->EditPage("victim", "p1", 180, ""));
  EXPECT_EQ(ReadAll(docs / "folder_a" / "p1_edit.jpg"), "edit:180::orig");
  ASSERT_TRUE(s->RenameDocument("victim", "B"));
  // Read from disk, not from the store, to prove that the rename was saved beside the pages and
  // not under the id's name.
  EXPECT_EQ(DecodeDocument(ReadAll(docs / "folder_a" / "meta.json"))->Title, "B");
  ASSERT_TRUE(s->DeleteDocument("victim"));
  EXPECT_FALSE(fs::exists(docs / "folder_a"));
  EXPECT_TRUE(fs::exists(docs / "victim" / "keep.txt"));
}

TEST_F(Library, DuplicateIdsLaterFolderWins) {
  auto docs = dir_ / "docs";
  // Both records claim the same id, and the folder names set the order: a_first comes before
  // b_second, so the second record replaces the first.
  WriteAll(docs / "a_first" / "meta.json", R"({"id": "dup", "title": "first"})");
  WriteAll(docs / "b_second" / "meta.json", R"({"id": "dup", "title": "second"})");
  auto s = Open();
  EXPECT_EQ(s->GetDocument("dup")->Title, "second");
}

TEST_F(Library, LinkedFoldersAndStaleTemporaryFiles) {
  auto outside = dir_ / "outside";
  // The record itself is valid and its id equals the link's name, so being a link is the only
  // reason left to skip it.
  WriteAll(outside / "meta.json", R"({"id": "linked"})");
  std::error_code ec;
  fs::create_directory_symlink(outside, dir_ / "docs" / "linked", ec);
#ifdef _WIN32
  // Links need a privilege on Windows (Wine has none); the stale-file half
  // runs all the same.
  const bool linked = !ec;
#else
  ASSERT_FALSE(ec) << ec.message();
  const bool linked = true;
#endif
  auto d = NewDoc(1);
  // An interrupted write leaves a name like this one. It is planted after the first store opened,
  // so it is the second store's loading that must remove it and bring five files back to four.
  WriteAll(DocDir(d.ID) / (d.Pages[0].EditFile + ".tmp-1234abcd"), "half");
  auto s = Open();
  if (linked) EXPECT_FALSE(s->GetDocument("linked").has_value());
  EXPECT_EQ(ListNames(DocDir(d.ID)).size(), 4u);
}

TEST(SafeFileName, Table) {
  // Outer blanks are trimmed, then each forbidden character becomes one underscore, so six of them
  // give six. An empty result falls back to the default name. Inner spaces and Cyrillic letters
  // pass through, as in the third pair of words after the colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c*d", "a_b_c_d"},
      {"   ", "Tolvane_Document"},
      {"", "Tolvane_Document"},
      {"  Счёт: март/2026 ", "Счёт_ март_2026"},
      {"\\?\"<>|", "______"},
      {"..", ".."},
      {"Отчёт 2026", "Отчёт 2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
}

}  // namespace
}  // namespace tolvane::storage

namespace tolvane::storage {
namespace {

TEST(DocumentCodec, RoundTripAndStrictTypes) {
  Document d;
  d.ID = "doc_1_abcdef";
  d.Title = "Т <&>";
  // The values follow the member order of PageMeta and are nearly all different, so two members
  // swapped by the codec would show up in the comparison.
  d.Pages.push_back(PageMeta{"pg_1", "a", "b", "c", 1, 2, 300, "escl", 90, "bw", 3, 7});
  auto back = DecodeDocument(DumpIndented(ToJSON(d)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  // Types are not converted: a string of digits is no width, a number is no id and 1.5 is no
  // timestamp. A wrong type inside one page fails the whole document.
  for (const char* bad : {R"({"id": "x", "pages": {}})", R"({"id": "x", "pages": [1]})",
                          R"({"id": "x", "pages": [{"width": "1"}]})", R"({"id": 5})", R"({"id": "x", "updatedAt": 1.5})",
                          "[]", "{"})
    EXPECT_FALSE(DecodeDocument(bad).has_value()) << bad;
}

TEST(DocumentCodec, EveryTruncationIsHandled) {
  Document d;
  d.ID = "doc_1_abcdef";
  // Each Cyrillic letter takes two bytes in UTF-8, so some of the prefixes below end in the middle
  // of a character.
  d.Title = "Счёт";
  d.Pages.push_back(PageMeta{"pg_1", "a", "b", "c", 1, 2, 300, "escl", 90, "bw", 3, 7});
  std::string text = DumpIndented(ToJSON(d));
  Config c;
  c.Scanners.resize(2);
  std::string cfg = EncodeConfig(c);
  // Only the complete texts decode; no prefix crashes or half-applies.
  for (size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(DecodeDocument(text.substr(0, n)).has_value()) << n;
  for (size_t n = 0; n < cfg.size(); ++n) EXPECT_FALSE(DecodeConfig(cfg.substr(0, n)).has_value()) << n;
  EXPECT_TRUE(DecodeDocument(text).has_value());
  EXPECT_TRUE(DecodeConfig(cfg).has_value());
}

}  // namespace
}  // namespace tolvane::storage

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;

// A data folder under a user name in another alphabet, as on a Russian
// Windows: the library works there and finds its documents again.
class StoreDirCyrillic : public testing::StoreDir {};

TEST_F(StoreDirCyrillic, LibraryInAFolderWithACyrillicName) {
  auto dir = dir_ / u8"Данные Иван";
  // The store takes its path as UTF-8 in plain chars, while u8string yields char8_t, hence the
  // cast. Calling string() instead would go through the code page on Windows and could lose the
  // letters. The folder does not exist yet, so the store has to create it.
  auto s = NewStore(reinterpret_cast<const char*>(dir.u8string().c_str()));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  (*s)->SetImageOpsForTesting(FakeOps());
  auto d = (*s)->CreateDocument("Скан", "", "", "");
  ASSERT_TRUE((*s)->AddPage(d.ID, PageOf("jpeg1")).has_value());
  ASSERT_TRUE((*s)->EditPage(d.ID, (*s)->GetDocument(d.ID)->Pages[0].ID, 90, "bw").has_value());
  std::string pdf;
  ASSERT_TRUE((*s)->WriteDocumentPDF(d.ID, "a4", [&](std::string_view c) -> Result<void> {
    pdf.append(c);
    return Ok();
  }));
  EXPECT_EQ(pdf, "PDF[a4]|edit:90:bw:jpeg1");

  // The second store knows only what is on disk, so finding the page with its rotation of 90
  // proves that the folder was written and listed under the same name.
  auto again = NewStore(reinterpret_cast<const char*>(dir.u8string().c_str()));
  ASSERT_TRUE(again.has_value());
  auto docs = (*again)->ListDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Pages.size(), 1u);
  EXPECT_EQ(docs[0].Pages[0].RotationDeg, 90);
}

}  // namespace
}  // namespace tolvane::storage
