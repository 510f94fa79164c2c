// The library under real threads: concurrent edits of one page, deletes
// while an edit renders, appends while users edit, PIN checks and profile
// saves in parallel. Run under ThreadSanitizer too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "helpers.h"
#include "storage/pin.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;

// A one-shot gate a test opens when it has done its move.
class Gate {
 public:
  // The flag stays set, so opening before anyone waits is not lost and opening twice does no harm.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // The predicate covers both a gate that is already open and a wake-up without cause.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Threads : public StoreDir {
 protected:
  // Checks that the record of every page describes its files and that no
  // stray files are left.
  void ExpectConsistent(const std::string& docID) {
    // Call this only after the worker threads have been joined: the record and the files are read
    // one after another, and a change in between would look like an inconsistency.
    auto d = store_->GetDocument(docID);
    ASSERT_TRUE(d.has_value());
    std::vector<std::string> want = {"meta.json"};
    for (const auto& p : d->Pages) {
      std::string orig = ReadAll(DocDir(docID) / p.OrigFile);
      std::string edit = ReadAll(DocDir(docID) / p.EditFile);
      std::string thumb = ReadAll(DocDir(docID) / p.ThumbFile);
      ASSERT_FALSE(orig.empty());
      // Version 1 means the page was never edited, so its edit file must still be the copy of the
      // original.
      if (p.Version == 1) {
        EXPECT_EQ(edit, orig);
      } else {
        std::string filter = p.Filter == "original" ? "" : p.Filter;
        // The fake renders "original" for an empty request too, so accept both.
        EXPECT_TRUE(edit == fmt::format("edit:{}:{}:{}", p.RotationDeg, filter, orig) ||
                    edit == fmt::format("edit:{}:original:{}", p.RotationDeg, orig))
            << edit << " vs " << p.RotationDeg << "/" << p.Filter;
        EXPECT_TRUE(thumb == fmt::format("thumb420:{}:{}", p.RotationDeg, filter) ||
                    thumb == fmt::format("thumb420:{}:original", p.RotationDeg))
            << thumb;
      }
      want.push_back(p.OrigFile);
      want.push_back(p.EditFile);
      want.push_back(p.ThumbFile);
    }
    std::sort(want.begin(), want.end());
    // Comparing the full list catches both a missing file and one left over from a deleted page or
    // an interrupted write.
    EXPECT_EQ(ListNames(DocDir(docID)), want);
    auto disk = DecodeDocument(ReadAll(DocDir(docID) / "meta.json"));
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(*disk, *d);
  }

  std::shared_ptr<Store> store_;
};

TEST_F(Threads, ConcurrentEditsOfOnePageStayConsistent) {
  store_ = Open();
  auto ops = FakeOps();
  auto render = ops.Render;
  ops.Render = [render](std::string_view o, int r, std::string_view f, int b) {
    // The delay depends on the angle, about 50 microseconds for 0 and 140 for 270, so renders tend
    // to finish in a different order than they began.
    std::this_thread::sleep_for(std::chrono::microseconds(50 + (r * 7) % 300));
    return render(o, r, f, b);
  };
  store_->SetImageOpsForTesting(ops);
  auto d = store_->CreateDocument("Д", "", "", "");
  auto page = store_->AddPage(d.ID, PageOf("orig"));
  ASSERT_TRUE(page.has_value());

  constexpr int kThreads = 8, kEdits = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  const char* filters[] = {"original", "document", "grayscale", "bw"};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        // The angle runs past 360, up to 90 * 31 = 2790, and has to be reduced by the store.
        // Threads use different pairs of angle and filter at the same time, so files from one edit
        // and a record from another would be noticed.
        if (store_->EditPage(d.ID, page->ID, 90 * (t + i), filters[(t * 3 + i) % 4])) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEdits);
  // 8 threads with 25 edits each bring the version from 1 to 201. A lower number would mean that
  // two edits started from the same version and one was lost.
  EXPECT_EQ(store_->GetDocument(d.ID)->Pages[0].Version, 1 + kThreads * kEdits);
  ExpectConsistent(d.ID);
}

TEST_F(Threads, LaterCommitOwnsFilesAndRecord) {
  store_ = Open();
  Gate entered, release;
  auto ops = FakeOps();
  auto render = ops.Render;
  ops.Render = [&, render](std::string_view o, int r, std::string_view f, int b) {
    // Only the edit by 90 stops here; the one by 180 passes. The store must therefore render
    // without holding a lock that other edits need, or the second EditPage would never return.
    if (r == 90) {
      entered.Open();
      release.Wait();
    }
    return render(o, r, f, b);
  };
  store_->SetImageOpsForTesting(ops);
  auto d = store_->CreateDocument("Д", "", "", "");
  auto page = store_->AddPage(d.ID, PageOf("orig"));
  ASSERT_TRUE(page.has_value());

  // A Result needs a value from the start. The thread writes it and the test reads it only after
  // join, so it needs no lock.
  Result<PageMeta> slow = Fail("not run");
  std::thread t([&] { slow = store_->EditPage(d.ID, page->ID, 90, "bw"); });
  // Waiting here makes sure the slow edit is already rendering before the fast one starts;
  // otherwise the order would be left to chance.
  entered.Wait();
  auto fast = store_->EditPage(d.ID, page->ID, 180, "grayscale");
  ASSERT_TRUE(fast.has_value());
  release.Open();
  t.join();
  ASSERT_TRUE(slow.has_value());
  auto rec = store_->GetDocument(d.ID)->Pages[0];
  EXPECT_EQ(rec.RotationDeg, 90);
  EXPECT_EQ(rec.Filter, "bw");
  // The page is added as 1, the fast edit commits 2 and the slow one 3. The version is thus taken
  // at commit and not when the edit began, which would give 2 twice.
  EXPECT_EQ(rec.Version, 3);
  EXPECT_EQ(ReadAll(DocDir(d.ID) / rec.EditFile), "edit:90:bw:orig");
  ExpectConsistent(d.ID);
}

struct DeleteCase {
  const char* name;
  bool wholeDocument;
};

class DeleteWhileRendering : public Threads, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteWhileRendering, LeavesNoFiles) {
  store_ = Open();
  Gate entered, release;
  auto ops = FakeOps();
  auto render = ops.Render;
  ops.Render = [&, render](std::string_view o, int r, std::string_view f, int b) {
    // Adding pages does not call Render, so the gate stops only the edit below.
    entered.Open();
    release.Wait();
    return render(o, r, f, b);
  };
  store_->SetImageOpsForTesting(ops);
  auto d = store_->CreateDocument("Д", "", "", "");
  // A second page stays behind when only the edited one is deleted, so the document's remaining
  // files can be checked.
  auto keep = store_->AddPage(d.ID, PageOf("keep"));
  auto page = store_->AddPage(d.ID, PageOf("orig"));
  ASSERT_TRUE(keep && page);

  Result<PageMeta> edit = Fail("not run");
  std::thread t([&] { edit = store_->EditPage(d.ID, page->ID, 90, "bw"); });
  // The delete must come while the render is under way. Once released, the edit has to look its
  // page up again and give up without writing its files.
  entered.Wait();
  if (GetParam().wholeDocument)
    ASSERT_TRUE(store_->DeleteDocument(d.ID));
  else
    ASSERT_TRUE(store_->DeletePage(d.ID, page->ID));
  release.Open();
  t.join();
  ASSERT_FALSE(edit.has_value());
  if (GetParam().wholeDocument) {
    EXPECT_EQ(edit.error().Text(), "документ не найден");
    EXPECT_FALSE(fs::exists(DocDir(d.ID)));
  } else {
    EXPECT_EQ(edit.error().Text(), "страница не найдена");
    ASSERT_EQ(store_->GetDocument(d.ID)->Pages.size(), 1u);
    ExpectConsistent(d.ID);
  }
}

// The lambda supplies the test name suffixes, page and document, in place of plain numbers.
INSTANTIATE_TEST_SUITE_P(Both, DeleteWhileRendering,
                         ::testing::Values(DeleteCase{"page", false}, DeleteCase{"document", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Threads, AppendsWhileUsersEditMoveAndRead) {
  store_ = Open();
  auto d = store_->CreateDocument("Д", "", "", "");
  // This page must exist before the threads start, since the editor and the mover take a remainder
  // by the number of pages. Nothing here deletes pages, so the number never falls to zero and each
  // id they pick stays valid.
  auto first = store_->AddPage(d.ID, PageOf("first"));
  ASSERT_TRUE(first.has_value());
  constexpr int kAppends = 40;
  std::atomic<bool> done{false};
  std::atomic<int> added{0};

  std::thread appender([&] {
    for (int i = 0; i < kAppends; ++i)
      if (store_->AddPage(d.ID, PageOf(fmt::format("p{}", i)))) ++added;
    done = true;
  });
  std::thread editor([&] {
    for (int i = 0; !done; ++i) {
      auto doc = store_->GetDocument(d.ID);
      const auto& p = doc->Pages[static_cast<size_t>(i) % doc->Pages.size()];
      EXPECT_TRUE(store_->EditPage(d.ID, p.ID, 90 * i, i % 2 ? "bw" : "")) << i;
    }
  });
  std::thread mover([&] {
    std::mt19937 rng(1);
    while (!done) {
      auto doc = store_->GetDocument(d.ID);
      const auto& p = doc->Pages[rng() % doc->Pages.size()];
      // The cast comes before the subtraction because rng yields unsigned numbers and 0 - 2 would
      // wrap. The deltas run from -2 to 2, and those that lead past an end succeed without a move.
      EXPECT_TRUE(store_->MovePage(d.ID, p.ID, static_cast<int64_t>(rng() % 5) - 2));
    }
  });
  std::thread reader([&] {
    while (!done) {
      for (const auto& doc : store_->ListDocuments()) {
        for (const auto& p : doc.Pages) {
          auto path = store_->GetPageFilePath(doc.ID, p.ID, true);
          EXPECT_TRUE(path.has_value());
        }
      }
      std::string zip;
      // The archive is built while pages are added and edited, and must succeed whatever moment it
      // catches.
      auto r = store_->WriteDocumentZIP(d.ID, [&](std::string_view c) -> Result<void> {
        zip.append(c);
        return Ok();
      });
      EXPECT_TRUE(r.has_value());
      (void)store_->GetConfig();
    }
  });
  for (auto* t : {&appender, &editor, &mover, &reader}) t->join();
  EXPECT_EQ(added.load(), kAppends);
  EXPECT_EQ(store_->GetDocument(d.ID)->Pages.size(), 1u + kAppends);
  ExpectConsistent(d.ID);
}

TEST_F(Threads, AppendsRacingADocumentDeleteLeaveNoFolder) {
  store_ = Open();
  for (int round = 0; round < 10; ++round) {
    auto d = store_->CreateDocument("Д", "", "", "");
    std::atomic<int> added{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      // Each thread appends until AddPage fails, which is expected to happen only once the
      // document is gone.
      ts.emplace_back([&] {
        while (store_->AddPage(d.ID, PageOf("x"))) ++added;
      });
    }
    while (added.load() < 3) std::this_thread::yield();
    // At least three appends have succeeded by now and the threads are still running, so the
    // delete meets appends in progress. One that finishes late must not recreate the folder,
    // though AddPage does so for a document that still exists.
    ASSERT_TRUE(store_->DeleteDocument(d.ID));
    for (auto& t : ts) t.join();
    EXPECT_FALSE(fs::exists(DocDir(d.ID))) << round;
  }
  EXPECT_TRUE(store_->ListDocuments().empty());
  EXPECT_TRUE(ListNames(dir_ / "docs").empty());
}

TEST_F(Threads, PurgeAndRenameInParallel) {
  store_ = Open();
  // The clock is atomic because both threads make the store read it.
  std::atomic<int64_t> clock{1767000000};
  store_->SetClockForTesting([&] { return clock.load(); });
  ASSERT_TRUE(store_->UpdateHubSettingsFull("", std::nullopt, std::nullopt, 1, std::nullopt));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(store_->CreateDocument(fmt::format("d{}", i), "", "", "").ID);
  // With a retention of one hour, two hours expire all 20 documents. A rename stamps the present
  // time and so saves a document if it gets there before the purger.
  clock += 2 * 3600;
  std::atomic<int> purged{0};
  std::thread purger([&] {
    for (int i = 0; i < 50; ++i) purged += store_->PurgeExpiredDocuments();
  });
  std::thread renamer([&] {
    // Renaming a document that is already purged fails, which is a normal outcome here, so the
    // result is dropped.
    for (const auto& id : ids) (void)store_->RenameDocument(id, "новое");
  });
  purger.join();
  renamer.join();
  // Each document was either purged or renamed (and so kept).
  EXPECT_EQ(static_cast<size_t>(purged.load()) + store_->ListDocuments().size(), ids.size());
  // The renamer visits every id, so a document that survived must carry the new title.
  for (const auto& d : store_->ListDocuments()) EXPECT_EQ(d.Title, "новое");
}

TEST_F(Threads, PINChecksInParallel) {
  auto a = HashPIN("1111");
  auto b = HashPIN("2222");
  ASSERT_TRUE(a && b);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Odd sums take the first verifier and even sums the second, so both are in use at once. A
        // match remembered for one must not answer for the other.
        const std::string& v = (t + i) % 2 ? *a : *b;
        bool isA = (t + i) % 2;
        if (!VerifyPIN(v, isA ? "1111" : "2222")) ++wrong;
        if (VerifyPIN(v, isA ? "2222" : "1111")) ++wrong;
        // These PINs are 0 to 3, 100 to 103 and so on up to 503, none of which equals 1111 or
        // 2222.
        if (VerifyPIN(v, fmt::format("{}", t * 100 + i))) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Threads, ProfileSavesAndReadsInParallel) {
  store_ = Open();
  std::vector<std::thread> ts;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        model::ScannerInfo p;
        // Each thread has its own third number, which makes 4 * 25 = 100 different addresses and
        // as many profiles.
        p.IP = fmt::format("10.0.{}.{}", t, i);
        store_->SaveProfile(p);
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto c = store_->GetConfig();
      // The profiles are saved without an id, so a reader must never see one before the store has
      // given it its id.
      for (const auto& s : store_->ListScanners()) EXPECT_FALSE(s.ID.empty());
      (void)c;
    }
  });
  for (auto& t : ts) t.join();
  // The reader is stopped only after the writers are done, so it reads throughout the saves.
  stop = true;
  reader.join();
  EXPECT_EQ(store_->ListScanners().size(), 100u);
  auto disk = DecodeConfig(ReadAll(dir_ / "config.json"));
  ASSERT_TRUE(disk.has_value());
  // The file must match the final list in order as well, so a save that finishes late may not
  // overwrite a newer config with an older one.
  EXPECT_EQ(disk->Scanners, store_->ListScanners());
}

}  // namespace
}  // namespace tolvane::storage
