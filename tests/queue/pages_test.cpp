// Jobs that deliver pages: target documents, appends, bad page data, the
// demo executor, and appends while a user edits the same document.

#include <atomic>
#include <thread>

#include "imaging/edit.h"
#include "queue_fixture.h"

using namespace queue_test;
using tolvane::queue::Job;

namespace {

// Page numbers start at 1, so demoPages(2) holds demo scans 1 and 2, and demoPages(1)[0] is the
// image of page 1. With n = 0 the result is empty.
std::vector<std::string> demoPages(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(imaging::GenerateDemoScanJPEG(i));
  return out;
}

// Records every distinct status text of one job, in order, from the change
// callback (which runs in the task that made the change, right after it).
class MessageLog {
 public:
  // Replaces the change callback set by start(). The new one keeps raw pointers to this log and to
  // the queue, so both must outlive its use; the tests detach it with SetOnChange(nullptr) before
  // they compare results.
  void Attach(queue::SharedQueue* q) {
    q->SetOnChange([this, q] {
      // Snapshot and record in one step, so records follow snapshot order.
      std::lock_guard lk(mu_);
      for (auto& j : q->Snapshot()) {
        auto& v = byJob_[j.ID];
        // Compares with the last recorded text alone: A, A, B, A is stored as A, B, A. Broadcasts
        // that leave a job's text unchanged add nothing.
        if (v.empty() || v.back() != j.StatusMessage) v.push_back(j.StatusMessage);
      }
    });
  }
  // Returns a copy made under the lock, so the caller can search it while callbacks go on
  // recording. An unknown id yields an empty list.
  std::vector<std::string> Of(const std::string& id) {
    std::lock_guard lk(mu_);
    return byJob_[id];
  }

 private:
  // Guards byJob_, which queue tasks write through the callback while the test thread reads it
  // through Of.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> byJob_;
};

}  // namespace

TEST_F(QueueTest, PagesGoIntoANewDocumentMadeOnTheFirstPage) {
  start();
  MessageLog msgs;
  msgs.Attach(q_.get());
  queue::EnqueueRequest r;
  r.ScannerID = "s1";
  r.Author = "Аня";
  r.DocTitle = "Договор";
  r.Settings.DPI = 200;
  auto j = q_->Enqueue(r);
  ASSERT_TRUE(j);
  // Once the call is counted, the scripted executor stays blocked until Release. The empty
  // document list checked next is therefore seen during a running scan that has delivered no page.
  ASSERT_TRUE(fake_.WaitCalls(1));
  EXPECT_TRUE(store_->ListDocuments().empty());  // nothing before the first page
  fake_.Release(0, demoPages(2));
  ASSERT_TRUE(waitStatus(j->ID, "completed"));
  q_->SetOnChange(nullptr);

  auto done = *job(j->ID);
  EXPECT_EQ(done.PagesScanned, 2);
  EXPECT_EQ(done.StatusMessage, "Готово (2 стр.)");
  ASSERT_FALSE(done.TargetDocID.empty());
  auto doc = store_->GetDocument(done.TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Title, "Договор");
  EXPECT_EQ(doc->Author, "Аня");
  EXPECT_EQ(doc->ScannerID, "s1");
  EXPECT_EQ(doc->ScannerName, "Офисный");
  ASSERT_EQ(doc->Pages.size(), 2u);
  EXPECT_EQ(doc->Pages[0].DPI, 200);
  // Both pages share one document: the second page must reuse the one made for the first.
  EXPECT_EQ(store_->ListDocuments().size(), 1u);
  auto m = msgs.Of(j->ID);
  // The job itself now shows its final text, so these intermediate texts can be found only in the
  // log.
  EXPECT_NE(std::find(m.begin(), m.end(), "Получено страниц: 1"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Получено страниц: 2"), m.end());
  EXPECT_TRUE(logHas("Задание " + j->ID + " завершено: 2 стр. -> " + done.TargetDocID));
}

TEST_F(QueueTest, AppendTargetExistingOrVanished) {
  start();
  auto existing = store_->CreateDocument("Старый", "Борис", "s1", "Офисный");
  ASSERT_TRUE(store_->AddPage(existing.ID, model::ScannedPage{demoPages(1)[0], "image/jpeg", 1, 300, "escl"}));
  auto gone = store_->CreateDocument("Удалённый", "Борис", "s1", "Офисный");
  // `gone` still holds the id after the deletion, which gives the second case an id that was real
  // but no longer leads to a document.
  ASSERT_TRUE(store_->DeleteDocument(gone.ID));

  struct Case {
    std::string appendTo;
    bool wantSameDoc;
  };
  size_t call = 0;
  for (Case c : {Case{existing.ID, true}, Case{gone.ID, false}}) {
    SCOPED_TRACE(c.appendTo);
    queue::EnqueueRequest r;
    r.ScannerID = "s1";
    r.DocTitle = "Новый";
    r.AppendDocID = c.appendTo;
    auto j = q_->Enqueue(r);
    ASSERT_TRUE(j);
    ASSERT_TRUE(fake_.WaitCalls(call + 1));
    // WaitCalls takes a count, Release a zero-based index. The first round waits for 1 call and
    // releases call 0; the second waits for 2 and releases call 1.
    fake_.Release(call++, demoPages(2));
    ASSERT_TRUE(waitStatus(j->ID, "completed"));
    auto done = *job(j->ID);
    // The job keeps the requested id even when that document has vanished; TargetDocID tells where
    // the pages really went.
    EXPECT_EQ(done.AppendDocID, c.appendTo);
    auto doc = store_->GetDocument(done.TargetDocID);
    ASSERT_TRUE(doc);
    if (c.wantSameDoc) {
      EXPECT_EQ(done.TargetDocID, existing.ID);
      ASSERT_EQ(doc->Pages.size(), 3u);  // after the page it had
      // The seeded page is marked "escl" and the scripted executor marks its own "fake", so this
      // shows that the old page kept its place in front.
      EXPECT_EQ(doc->Pages[0].Protocol, "escl");
      EXPECT_EQ(doc->Title, "Старый");
    } else {
      EXPECT_NE(done.TargetDocID, gone.ID);
      EXPECT_EQ(doc->Title, "Новый");
      EXPECT_EQ(doc->Pages.size(), 2u);
    }
  }
  // One is the existing document, the other was made in the second round; the deleted one is not
  // listed.
  EXPECT_EQ(store_->ListDocuments().size(), 2u);
}

// A retry appends where the old job was told to append, never into the old
// job's own new document: it gets a document of its own.
TEST_F(QueueTest, RetryOfAJobWithItsOwnDocumentMakesAnother) {
  start();
  Job first = enqueue("s2", 0, "Акт");
  ASSERT_TRUE(fake_.WaitCalls(1));
  fake_.Release(0, demoPages(1));
  ASSERT_TRUE(waitStatus(first.ID, "completed"));
  auto firstDoc = job(first.ID)->TargetDocID;
  ASSERT_FALSE(firstDoc.empty());

  auto again = q_->Retry(first.ID);
  ASSERT_TRUE(again);
  // The first job has a TargetDocID by now, but the retry takes over the empty AppendDocID, and
  // that is what leads to a separate document.
  EXPECT_TRUE(again->AppendDocID.empty());
  ASSERT_TRUE(fake_.WaitCalls(2));
  fake_.Release(1, demoPages(1));
  ASSERT_TRUE(waitStatus(again->ID, "completed"));
  auto secondDoc = job(again->ID)->TargetDocID;
  EXPECT_NE(secondDoc, firstDoc);
  EXPECT_EQ(store_->GetDocument(firstDoc)->Pages.size(), 1u);
  EXPECT_EQ(store_->GetDocument(secondDoc)->Title, "Акт");
  EXPECT_EQ(store_->ListDocuments().size(), 2u);
}

// A page that is no image fails the job with the store's error text. When it
// is the first page, the document made for it is not left behind empty; a
// later bad page leaves the pages already stored in place.
TEST_F(QueueTest, BadPageDataFailsTheJob) {
  start();
  struct Case {
    std::vector<std::string> pages;
    size_t wantStored;
  };
  size_t call = 0;
  // The order of the cases matters: the first expects a store without documents, while the second
  // leaves one behind. In the second, page 1 is stored, page 2 is refused, and the scripted
  // executor stops there, so the good third page is not offered and one page remains.
  for (Case c : {Case{{"это не картинка"}, 0}, Case{{demoPages(1)[0], "это не картинка", demoPages(1)[0]}, 1}}) {
    SCOPED_TRACE(c.wantStored);
    auto j = enqueue("s1");
    ASSERT_TRUE(fake_.WaitCalls(call + 1));
    fake_.Release(call, c.pages);
    ASSERT_TRUE(waitStatus(j.ID, "failed"));
    auto failed = *job(j.ID);
    // Get returns a copy. The executor records pageError before it returns its outcome, so the
    // value is already set when the job shows as failed.
    auto pageErr = fake_.Get(call).pageError;
    ++call;
    ASSERT_TRUE(pageErr);
    EXPECT_FALSE(pageErr->Text().empty());
    EXPECT_EQ(failed.Error, pageErr->Text());
    EXPECT_EQ(failed.StatusMessage, "Ошибка сканирования");
    // Counts stored pages, not delivered ones: the second case offers two pages and counts one.
    EXPECT_EQ(failed.PagesScanned, static_cast<int64_t>(c.wantStored));
    if (c.wantStored == 0) {
      EXPECT_TRUE(failed.TargetDocID.empty());
      EXPECT_TRUE(store_->ListDocuments().empty());
    } else {
      auto doc = store_->GetDocument(failed.TargetDocID);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->Pages.size(), c.wantStored);
    }
  }
}

// Pages keep arriving in a document that a user edits at the same time.
TEST_F(QueueTest, AppendWhileTheDocumentIsEdited) {
  start();
  auto doc = store_->CreateDocument("Общий", "Борис", "s1", "Офисный");
  auto first = store_->AddPage(doc.ID, model::ScannedPage{demoPages(1)[0], "image/jpeg", 1, 300, "escl"});
  ASSERT_TRUE(first);
  queue::EnqueueRequest r;
  r.ScannerID = "s1";
  r.AppendDocID = doc.ID;
  auto j = q_->Enqueue(r);
  ASSERT_TRUE(j);
  ASSERT_TRUE(fake_.WaitCalls(1));

  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    const char* filters[] = {"grayscale", "original", "bw", "document"};
    for (int k = 0; !stop; ++k) {
      // The number passed grows without wrapping while the filters repeat: k = 5 passes 450 and
      // "original". The edits thus go on to values above 360.
      auto e = store_->EditPage(doc.ID, first->ID, 90 * k, filters[k % 4]);
      EXPECT_TRUE(e) << e.error().Text();
      ++edits;
      (void)store_->GetDocument(doc.ID);
    }
  });
  // Waits for a first finished edit before the pages are released. Otherwise all four could be
  // stored before the editor thread got to run, and nothing would overlap.
  ASSERT_TRUE(waitUntil([&] { return edits > 0; }));
  fake_.Release(0, demoPages(4));
  ASSERT_TRUE(waitStatus(j->ID, "completed"));
  // Must come before join, since the editor loop ends only when it sees this flag.
  stop = true;
  editor.join();
  auto after = store_->GetDocument(doc.ID);
  ASSERT_TRUE(after);
  // One seeded page plus four appended: an edit that wrote back an outdated copy of the document
  // would lose some of them.
  ASSERT_EQ(after->Pages.size(), 5u);
  EXPECT_EQ(after->Pages[0].ID, first->ID);
  EXPECT_EQ(job(j->ID)->PagesScanned, 4);
}

// ---------------------------------------------------------------- demo

TEST(DemoExecutor, DeliversJPEGPagesPerSource) {
  struct Case {
    std::string source;
    int64_t maxPages;
    int64_t want;
  };
  model::ScannerInfo profile;
  profile.Model = "Demo X";
  // In these cases the page count follows the source, not the limit: a limit of 1 still gives
  // three duplex pages, and a limit of 5 gives one platen page.
  for (Case c : {Case{"adf", 0, 3}, Case{"adf_duplex", 1, 3}, Case{"platen", 5, 1}}) {
    SCOPED_TRACE(c.source);
    model::ScanSettings s;
    s.Source = c.source;
    s.MaxPages = c.maxPages;
    s.Normalize();
    std::vector<model::ScannedPage> pages;
    std::vector<std::string> texts;
    model::ProgressCallbacks cb;
    cb.OnStatus = [&](const std::string& t) { texts.push_back(t); };
    cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
      pages.push_back(p);
      return Ok();
    };
    auto out = queue::DemoExecutor(0ms)(Context::Background().WithCancel(), &profile, s, cb);
    EXPECT_TRUE(out.Ok());
    EXPECT_EQ(out.Pages, c.want);
    ASSERT_EQ(pages.size(), static_cast<size_t>(c.want));
    for (int64_t i = 0; i < c.want; ++i) {
      EXPECT_EQ(pages[i].PageNumber, i + 1);
      EXPECT_EQ(pages[i].MimeType, "image/jpeg");
      EXPECT_EQ(pages[i].UsedProtocol, "demo");
      EXPECT_EQ(pages[i].DPI, s.DPI);
      // Compares whole images, which relies on the generator returning identical bytes for the
      // same page number.
      EXPECT_EQ(pages[i].Data, imaging::GenerateDemoScanJPEG(static_cast<int>(i) + 1));
      EXPECT_EQ(texts[i], fmt::format("Демо-сканирование страницы {} из {} (Demo X)...", i + 1, c.want));
    }
  }
}

TEST(DemoExecutor, StopsOnCancelAndOnPageError) {
  model::ScannerInfo profile;
  model::ScanSettings s;
  s.Source = "adf";
  s.Normalize();
  int delivered = 0;
  // OnStatus stays unset here, so the executor also has to cope with a missing status callback.
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage&) -> Result<void> {
    // The second page is refused after it was counted in `delivered`. The outcome must report 1
    // accepted page while `delivered` is 2, and the feeder's third page must not be offered.
    if (++delivered == 2) return Fail("диск полон");
    return Ok();
  };
  auto out = queue::DemoExecutor(0ms)(Context::Background().WithCancel(), &profile, s, cb);
  EXPECT_EQ(out.Pages, 1);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "диск полон");
  EXPECT_EQ(delivered, 2);

  // The real one, with its 900 ms wait, returns at once on a cancelled context.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // Reset because cb is used again; any page delivered after the cancel would show up as a nonzero
  // count.
  delivered = 0;
  auto c = queue::demoExecute(ctx, nullptr, s, cb);
  EXPECT_EQ(c.Pages, 0);
  ASSERT_TRUE(c.Err);
  EXPECT_TRUE(IsCanceled(*c.Err));
  EXPECT_EQ(delivered, 0);
}

class DemoQueueTest : public QueueTest {
 protected:
  void startDemo(std::chrono::milliseconds wait) {
    // Unlike start(), this installs no change callback, so `changes_` does not count here. A test
    // that needs broadcasts sets its own.
    q_ = queue::NewSharedQueue(store_, queue::DemoExecutor(wait), log_.get(), true);
    ASSERT_TRUE(q_->DemoMode());
  }
};

TEST_F(DemoQueueTest, FeederJobStoresThreePages) {
  startDemo(1ms);
  MessageLog msgs;
  msgs.Attach(q_.get());
  queue::EnqueueRequest r;
  r.ScannerID = "s1";
  r.DocTitle = "Демо";
  r.Settings.Source = "adf";
  q_->SetPaused(true);  // so that the job is seen waiting first
  auto j = q_->Enqueue(r);
  ASSERT_TRUE(j);
  q_->SetPaused(false);
  // The end's broadcast comes right after the job is marked completed.
  ASSERT_TRUE(waitUntil([&] {
    auto m = msgs.Of(j->ID);
    return !m.empty() && m.back() == "Готово (3 стр.)";
  }));
  q_->SetOnChange(nullptr);
  auto done = *job(j->ID);
  auto doc = store_->GetDocument(done.TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Title, "Демо");
  ASSERT_EQ(doc->Pages.size(), 3u);
  EXPECT_EQ(doc->Pages[0].Protocol, "demo");
  // The whole sequence is compared, so an extra, missing or swapped text fails the test. "Model
  // One" is the Model of profile s1, not its Name.
  EXPECT_EQ(msgs.Of(j->ID), (std::vector<std::string>{
                                "В общей очереди...", "Подготовка сканера...",
                                "Демо-сканирование страницы 1 из 3 (Model One)...", "Получено страниц: 1",
                                "Демо-сканирование страницы 2 из 3 (Model One)...", "Получено страниц: 2",
                                "Демо-сканирование страницы 3 из 3 (Model One)...", "Получено страниц: 3",
                                "Готово (3 стр.)"}));
}

// Cancelled during the second page's wait: one page stays in the document.
TEST_F(DemoQueueTest, CancelDuringSecondPage) {
  startDemo(100ms);
  // The callback captures a raw pointer: a captured shared_ptr would let the queue own itself
  // through its callback and keep it alive.
  queue::SharedQueue* raw = q_.get();
  // Lets the cancel happen once. The callback runs again for later changes, while the job may
  // still show the same text; exchange returns true from the second time on.
  std::atomic<bool> cancelled{false};
  raw->SetOnChange([raw, &cancelled] {
    for (auto& j : raw->Snapshot()) {
      // This text appears before page 2 is delivered, and the 100 ms wait leaves time for the
      // cancel to land in between.
      if (j.Status == "running" && j.StatusMessage.starts_with("Демо-сканирование страницы 2 из 3") &&
          !cancelled.exchange(true)) {
        EXPECT_TRUE(raw->Cancel(j.ID));
      }
    }
  });
  queue::EnqueueRequest r;
  r.ScannerID = "s2";
  r.Settings.Source = "adf";
  auto j = q_->Enqueue(r);
  ASSERT_TRUE(j);
  ASSERT_TRUE(waitStatus(j->ID, "cancelled"));
  // The callback refers to the local `cancelled`, so it is detached before the test returns.
  q_->SetOnChange(nullptr);
  EXPECT_TRUE(cancelled);
  auto done = *job(j->ID);
  EXPECT_EQ(done.StatusMessage, "Отменено пользователем");
  EXPECT_EQ(done.PagesScanned, 1);
  auto doc = store_->GetDocument(done.TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Pages.size(), 1u);
}

TEST(DemoQueue, DemoModeWithoutExecutorUsesTheDemoOne) {
  // Declared first and so destroyed last: the queue and the store are released before the folder.
  TempDir dir;
  auto st = storage::NewStore(dir.str());
  ASSERT_TRUE(st);
  // Both the executor and the logger are null; the demo flag alone has to supply an executor.
  auto q = queue::NewSharedQueue(*st, nullptr, nullptr, true);
  EXPECT_TRUE(q->DemoMode());
  model::ScannerInfo p;
  p.ID = "d1";
  // Name stays blank; the "(Demo)" in the awaited status text comes from this field.
  p.Model = "Demo";
  (*st)->SaveProfile(p);
  queue::EnqueueRequest r;
  r.ScannerID = "d1";
  auto j = q->Enqueue(r);
  ASSERT_TRUE(j);
  // The demo scan waits 900 ms per page; it is running, then cancelled by the
  // queue's end (a cancel that must reach the demo executor's wait).
  ASSERT_TRUE(waitUntil([&] {
    for (auto& x : q->Snapshot())
      if (x.StatusMessage.starts_with("Демо-сканирование страницы 1 из 1 (Demo)")) return true;
    return false;
  }));
  q->Close();
  ASSERT_TRUE(waitUntil([&] { return q->Snapshot()[0].Status == "cancelled"; }));
  EXPECT_EQ(q->Snapshot()[0].PagesScanned, 0);
  // The cancel came during the wait for page 1, so no page arrived and no document was made.
  EXPECT_TRUE((*st)->ListDocuments().empty());
}
