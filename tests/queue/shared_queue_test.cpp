#include "queue/shared_queue.h"

#include <regex>
#include <set>

#include "queue_fixture.h"

using namespace queue_test;
using tolvane::queue::Job;

// ---------------------------------------------------------------- enqueue

TEST_F(QueueTest, EnqueueFillsTheJob) {
  start(/*paused=*/true);
  struct Case {
    int64_t prio;
    int64_t want;
  };
  for (Case c : {Case{5, 1}, Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
    queue::EnqueueRequest r;
    r.ScannerID = "s1";
    r.Author = "  Аня ";
    r.DocTitle = " Счёт ";
    r.ClientHost = "127.0.0.9";
    r.AppendDocID = "doc_x";
    r.Priority = c.prio;
    r.Settings.DPI = 5;  // out of range: normalised
    auto j = q_->Enqueue(r);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(j->Priority, c.want) << c.prio;
    EXPECT_EQ(j->Author, "Аня");
    EXPECT_EQ(j->DocTitle, "Счёт");
    EXPECT_EQ(j->ClientHost, "127.0.0.9");
    EXPECT_EQ(j->AppendDocID, "doc_x");
    EXPECT_EQ(j->ScannerID, "s1");
    EXPECT_EQ(j->ScannerName, "Офисный");
    EXPECT_EQ(j->Status, "queued");
    EXPECT_EQ(j->StatusMessage, "В общей очереди...");
    EXPECT_GT(j->Position, 0);
    EXPECT_GT(j->CreatedAt, 0);
    model::ScanSettings want = r.Settings;
    want.Normalize();
    EXPECT_EQ(j->Settings, want);
    EXPECT_TRUE(std::regex_match(j->ID, std::regex("job_[0-9]{13}_[0-9a-f]{5}"))) << j->ID;
  }
  EXPECT_TRUE(logHas("автор=Аня сканер=Офисный приоритет=1"));
  EXPECT_TRUE(logHas("автор=Аня сканер=Офисный приоритет=0"));
}

TEST_F(QueueTest, EnqueueBlankAuthorAndTitle) {
  start(true);
  queue::EnqueueRequest r;
  r.ScannerID = "s2";
  r.Author = "   ";
  auto j = q_->Enqueue(r);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Author, "Пользователь");
  EXPECT_TRUE(std::regex_match(j->DocTitle, std::regex("Пользователь_[0-2][0-9]-[0-5][0-9]-[0-6][0-9]"))) << j->DocTitle;
  // A given author names the automatic title.
  r.Author = "Борис";
  auto k = q_->Enqueue(r);
  ASSERT_TRUE(k);
  EXPECT_TRUE(std::regex_match(k->DocTitle, std::regex("Борис_[0-9]{2}-[0-9]{2}-[0-9]{2}"))) << k->DocTitle;
}

// The job carries the profile's name, or its model when the name is blank.
TEST_F(QueueTest, EnqueueNamesTheScannerByNameOrModel) {
  start(true);
  struct Case {
    const char* name;
    const char* model;
    const char* want;
  };
  int n = 0;
  for (Case c : {Case{"Офисный", "Model One", "Офисный"}, Case{"", "Model Blank", "Model Blank"},
                 Case{" \t ", "Model Spaces", "Model Spaces"}}) {
    std::string id = "name" + std::to_string(++n);
    addProfile(id, c.name, c.model);
    Job j = enqueue(id);
    EXPECT_EQ(j.ScannerName, c.want) << "name '" << c.name << "'";
    EXPECT_TRUE(logHas("Добавлено задание " + j.ID + ": автор=tester сканер=" + c.want + " приоритет=0"));
  }
}

TEST_F(QueueTest, EnqueueUnknownScannerQueuesNothing) {
  start();
  int before = changes_;
  queue::EnqueueRequest r;
  r.ScannerID = "nope";
  auto j = q_->Enqueue(r);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "сканер не найден (сначала выберите или добавьте сканер)");
  EXPECT_TRUE(q_->Snapshot().empty());
  EXPECT_EQ(changes_, before);
  EXPECT_EQ(fake_.CallCount(), 0u);
}

// ---------------------------------------------------------------- order

TEST_F(QueueTest, PositionsPerScannerUrgentFirst) {
  start();
  Job busy = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  ASSERT_TRUE(waitStatus(busy.ID, "running"));
  Job a = enqueue("s1");
  Job b = enqueue("s1");
  Job c = enqueue("s1", 1);
  Job other = enqueue("s2");
  EXPECT_EQ(a.Position, 1);  // the copy handed back is current at its time
  EXPECT_EQ(b.Position, 2);
  EXPECT_EQ(c.Position, 1);
  ASSERT_TRUE(waitStatus(other.ID, "running"));  // s2 is idle: it starts
  Job o2 = enqueue("s2");
  EXPECT_EQ(o2.Position, 1);

  EXPECT_EQ(job(c.ID)->Position, 1);
  EXPECT_EQ(job(a.ID)->Position, 2);
  EXPECT_EQ(job(b.ID)->Position, 3);
  EXPECT_EQ(job(busy.ID)->Position, 0);

}

TEST_F(QueueTest, UrgentJobStartsBeforeWaitingNormalOnes) {
  start();
  Job busy = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  Job a = enqueue("s1");
  Job b = enqueue("s1");
  Job c = enqueue("s1", 1);
  std::vector<std::string> order;
  fake_.Release(0);
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(fake_.WaitCalls(i + 1));
    for (auto& j : q_->Snapshot())
      if (j.Status == "running") order.push_back(j.ID);
    fake_.Release(i);
  }
  EXPECT_EQ(order, (std::vector<std::string>{c.ID, a.ID, b.ID}));
  for (auto* id : {&busy.ID, &a.ID, &b.ID, &c.ID}) EXPECT_TRUE(waitStatus(*id, "completed"));
}

TEST_F(QueueTest, OneAtATimePerScannerSideBySideAcross) {
  start();
  Job a1 = enqueue("s1");
  Job a2 = enqueue("s1");
  Job b1 = enqueue("s2");
  // The first job of each scanner runs at once, side by side.
  ASSERT_TRUE(fake_.WaitCalls(2));
  EXPECT_EQ(fake_.ActiveTotal(), 2);
  EXPECT_EQ(status(a1.ID), "running");
  EXPECT_EQ(status(b1.ID), "running");
  EXPECT_EQ(status(a2.ID), "queued");
  EXPECT_EQ(job(a2.ID)->Position, 1);
  auto startOrder = fake_.StartOrder();
  std::set<std::string> started(startOrder.begin(), startOrder.end());
  EXPECT_EQ(started, (std::set<std::string>{"s1", "s2"}));

  // Ending s2's job does not start a2; ending a1 does.
  fake_.Release(fake_.Get(0).scannerId == "s2" ? 0 : 1);
  ASSERT_TRUE(waitStatus(b1.ID, "completed"));
  EXPECT_EQ(status(a2.ID), "queued");
  EXPECT_EQ(fake_.CallCount(), 2u);
  fake_.Release(fake_.Get(0).scannerId == "s1" ? 0 : 1);
  ASSERT_TRUE(fake_.WaitCalls(3));
  EXPECT_EQ(fake_.Get(2).scannerId, "s1");
  ASSERT_TRUE(waitStatus(a1.ID, "completed"));
  EXPECT_EQ(status(a2.ID), "running");
  fake_.Release(2);
  ASSERT_TRUE(waitStatus(a2.ID, "completed"));
  EXPECT_EQ(fake_.MaxActivePerScanner(), 1);

  auto done = *job(a1.ID);
  EXPECT_EQ(done.StatusMessage, "Готово (0 стр.)");
  EXPECT_GT(done.StartedAt, 0);
  EXPECT_GT(done.FinishedAt, 0);
  EXPECT_TRUE(done.TargetDocID.empty());  // no page, no document
  EXPECT_TRUE(store_->ListDocuments().empty());
  EXPECT_TRUE(logHas("Задание " + a1.ID + " завершено: 0 стр. -> "));
}

// Many producers, three scanners, instant scans: every job runs exactly once,
// never two at a time on one scanner, and each scanner takes its jobs in
// dispatch order (urgent first, then enqueue order).
TEST_F(QueueTest, ConcurrentProducersKeepPerScannerOrder) {
  addProfile("s3", "Третий", "Model Three");
  fake_.autoRelease = true;
  start(/*paused=*/true);
  const std::vector<std::string> scanners = {"s1", "s2", "s3"};
  std::vector<std::thread> producers;
  std::mutex idsMu;
  std::vector<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        queue::EnqueueRequest r;
        r.ScannerID = scanners[(t + i) % 3];
        r.Author = "p" + std::to_string(t);
        r.Priority = (i % 4 == 0) ? 1 : 0;
        auto j = q_->Enqueue(r);
        ASSERT_TRUE(j);
        std::lock_guard lk(idsMu);
        ids.push_back(j->ID);
      }
    });
  }
  // Readers hammer the read side meanwhile.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto st = q_->State();
      for (auto& j : st.Jobs) {
        if (j.Status == "running") {
          EXPECT_EQ(j.Position, 0);
        }
      }
    }
  });
  for (auto& p : producers) p.join();

  // Expected start order per scanner: the dispatch order while paused.
  std::map<std::string, std::vector<std::string>> wantOrder;
  for (auto& j : q_->Snapshot()) wantOrder[j.ScannerID].push_back(j.ID);  // snapshot lists queued in dispatch order

  std::mutex seenMu;
  std::map<std::string, std::vector<std::string>> seenOrder;
  queue::SharedQueue* raw = q_.get();
  q_->SetOnChange([&, raw] {
    // Snapshot and record in one step, so records follow snapshot order.
    std::lock_guard lk(seenMu);
    for (auto& j : raw->Snapshot()) {
      if (j.Status != "running") continue;
      auto& v = seenOrder[j.ScannerID];
      if (std::find(v.begin(), v.end(), j.ID) == v.end()) v.push_back(j.ID);
    }
  });
  q_->SetPaused(false);
  ASSERT_TRUE(waitUntil([&] {
    for (auto& j : q_->Snapshot())
      if (j.Status != "completed") return false;
    return true;
  }));
  stop = true;
  reader.join();
  q_->SetOnChange(nullptr);

  EXPECT_EQ(fake_.CallCount(), 40u);
  EXPECT_EQ(fake_.MaxActivePerScanner(), 1);
  EXPECT_EQ(q_->Snapshot().size(), 40u);
  std::lock_guard lk(seenMu);
  // Each started job was seen running by at least the broadcast of its
  // start, so the seen order is the start order.
  for (auto& [sc, want] : wantOrder) EXPECT_EQ(seenOrder[sc], want) << sc;
}

// ---------------------------------------------------------------- cancel

TEST_F(QueueTest, CancelQueuedJobRenumbersTheRest) {
  start(true);
  Job a = enqueue("s1");
  Job b = enqueue("s1");
  Job c = enqueue("s1");
  EXPECT_EQ(job(c.ID)->Position, 3);
  int before = changes_;
  ASSERT_TRUE(q_->Cancel(b.ID));
  auto jb = *job(b.ID);
  EXPECT_EQ(jb.Status, "cancelled");
  EXPECT_EQ(jb.StatusMessage, "Отменено в очереди");
  EXPECT_GT(jb.FinishedAt, 0);
  EXPECT_EQ(jb.Position, 0);
  EXPECT_EQ(job(a.ID)->Position, 1);
  EXPECT_EQ(job(c.ID)->Position, 2);
  EXPECT_GT(changes_, before);
  EXPECT_TRUE(logHas("Отменено задание в очереди: " + b.ID));

  // Again: no error, no change, no broadcast.
  before = changes_;
  ASSERT_TRUE(q_->Cancel(b.ID));
  EXPECT_EQ(*job(b.ID), jb);
  EXPECT_EQ(changes_, before);

  auto unknown = q_->Cancel("job_missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "задание не найдено");

  // A cancelled job never starts.
  q_->SetPaused(false);
  ASSERT_TRUE(fake_.WaitCalls(1));
  fake_.Release(0);
  ASSERT_TRUE(fake_.WaitCalls(2));
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(c.ID, "completed"));
  EXPECT_EQ(fake_.CallCount(), 2u);
  EXPECT_EQ(status(b.ID), "cancelled");
}

TEST_F(QueueTest, CancelRunningJobStopsTheScan) {
  start();
  Job a = enqueue("s1");
  Job next = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  ASSERT_TRUE(q_->Cancel(a.ID));
  ASSERT_TRUE(fake_.WaitEnded(0));
  EXPECT_TRUE(fake_.Get(0).ctx.Done());
  ASSERT_TRUE(waitStatus(a.ID, "cancelled"));
  auto ja = *job(a.ID);
  EXPECT_EQ(ja.StatusMessage, "Отменено пользователем");
  EXPECT_TRUE(ja.Error.empty());  // the executor's cancellation error is not a failure
  // The scanner is free again: the next job starts.
  ASSERT_TRUE(fake_.WaitCalls(2));
  ASSERT_TRUE(waitStatus(next.ID, "running"));
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(next.ID, "completed"));
}

// A scan that finishes successfully right after the cancel still ends as
// cancelled; until it ends the job shows the cancelling message, whatever
// the driver reports meanwhile.
TEST_F(QueueTest, CancelWinsOverALateSuccess) {
  start();
  Job a = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  fake_.SetIgnoreCancel(0);
  ASSERT_TRUE(q_->Cancel(a.ID));
  EXPECT_EQ(job(a.ID)->StatusMessage, "Отмена сканирования...");
  EXPECT_EQ(status(a.ID), "running");
  fake_.Release(0);  // ends "successfully"
  ASSERT_TRUE(waitStatus(a.ID, "cancelled"));
  EXPECT_EQ(job(a.ID)->StatusMessage, "Отменено пользователем");
  // Cancelling a finished job changes nothing.
  auto before = *job(a.ID);
  ASSERT_TRUE(q_->Cancel(a.ID));
  EXPECT_EQ(*job(a.ID), before);
}

// A cancel that lands right as the dispatcher marks the job running (before
// its runner has begun) must still stop it. The change callback of the start
// broadcast cancels at once, and a watcher thread cancels as soon as it sees
// the job running; the scan must end cancelled every time.
TEST_F(QueueTest, CancelBetweenDispatchAndRunnerStartIsNotLost) {
  start();
  queue::SharedQueue* raw = q_.get();
  std::mutex mu;
  std::set<std::string> toCancel;
  q_->SetOnChange([&, raw] {
    for (auto& j : raw->Snapshot()) {
      if (j.Status != "running") continue;
      bool mine;
      {
        std::lock_guard lk(mu);
        mine = toCancel.erase(j.ID) > 0;
      }
      if (mine) {
        EXPECT_TRUE(raw->Cancel(j.ID));
      }
    }
  });
  const int rounds = 30;
  for (int i = 0; i < rounds; ++i) {
    queue::EnqueueRequest r;
    r.ScannerID = i % 2 ? "s1" : "s2";
    r.Author = "x";
    q_->SetPaused(true);
    auto j = q_->Enqueue(r);
    ASSERT_TRUE(j);
    {
      std::lock_guard lk(mu);
      toCancel.insert(j->ID);
    }
    q_->SetPaused(false);
    ASSERT_TRUE(waitStatus(j->ID, "cancelled")) << "round " << i;
    EXPECT_EQ(job(j->ID)->StatusMessage, "Отменено пользователем");
  }
  // Every scan that was reached saw its context cancelled (none was
  // released by the test).
  for (size_t i = 0; i < fake_.CallCount(); ++i) EXPECT_TRUE(fake_.Get(i).ctx.Done());

  // The same from another task, racing the runner's start.
  q_->SetOnChange(nullptr);
  for (int i = 0; i < rounds; ++i) {
    auto j = enqueue("s1");
    ASSERT_TRUE(waitUntil([&] { return status(j.ID) != "queued"; }));
    ASSERT_TRUE(q_->Cancel(j.ID));
    ASSERT_TRUE(waitStatus(j.ID, "cancelled")) << "round " << i;
  }
}

// ---------------------------------------------------------------- retry

TEST_F(QueueTest, RetryOfRunningJobWaitsForIt) {
  start();
  queue::EnqueueRequest r;
  r.ScannerID = "s1";
  r.Author = "Аня";
  r.DocTitle = "Счёт";
  r.ClientHost = "127.0.0.5";
  r.AppendDocID = "doc_append";
  r.Priority = 1;
  r.Settings.Source = "adf";
  auto first = q_->Enqueue(r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(fake_.WaitCalls(1));
  auto second = q_->Retry(first->ID);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(second->Status, "queued");
  EXPECT_EQ(second->Position, 1);
  for (auto f : {&Job::ScannerID, &Job::Author, &Job::ClientHost, &Job::DocTitle, &Job::AppendDocID})
    EXPECT_EQ((*second).*f, (*first).*f);
  EXPECT_EQ(second->Priority, 1);
  EXPECT_EQ(second->Settings, first->Settings);
  EXPECT_EQ(status(first->ID), "running");  // the old job is left as it is

  fake_.Release(0, {}, Error("нет бумаги"));
  ASSERT_TRUE(waitStatus(first->ID, "failed"));
  ASSERT_TRUE(fake_.WaitCalls(2));
  ASSERT_TRUE(waitStatus(second->ID, "running"));
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(second->ID, "completed"));

  // Retry of a finished job works too; unknown ids fail.
  auto third = q_->Retry(first->ID);
  ASSERT_TRUE(third);
  EXPECT_EQ(q_->Snapshot().size(), 3u);
  auto bad = q_->Retry("job_missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "задание не найдено");
  ASSERT_TRUE(fake_.WaitCalls(3));
  fake_.Release(2);
  ASSERT_TRUE(waitStatus(third->ID, "completed"));
}

// ---------------------------------------------------------------- failures

TEST_F(QueueTest, ExecutorErrorFailsTheJob) {
  start();
  Job a = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  fake_.Release(0, {}, Error("сканер занят"));
  ASSERT_TRUE(waitStatus(a.ID, "failed"));
  auto j = *job(a.ID);
  EXPECT_EQ(j.StatusMessage, "Ошибка сканирования");
  EXPECT_EQ(j.Error, "сканер занят");
  EXPECT_TRUE(logHas("Задание " + a.ID + " завершилось ошибкой: сканер занят"));
}

// Every line the queue writes to the activity log, with its level and
// category (the time in front left out), in the order of the events.
TEST_F(QueueTest, ActivityLinesWithLevelAndCategory) {
  start(true);
  Job a = enqueue("s1");
  Job b = enqueue("s2", 1);
  ASSERT_TRUE(q_->Cancel(a.ID));
  q_->SetPaused(false);
  ASSERT_TRUE(fake_.WaitCalls(1));
  fake_.Release(0, {}, Error("нет бумаги"));
  ASSERT_TRUE(waitStatus(b.ID, "failed"));
  Job c = enqueue("s2");
  ASSERT_TRUE(fake_.WaitCalls(2));
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(c.ID, "completed"));

  const std::vector<std::string> want = {
      "[INFO] [QUEUE] Общая очередь: paused=true",
      "[INFO] [QUEUE] Добавлено задание " + a.ID + ": автор=tester сканер=Офисный приоритет=0",
      "[INFO] [QUEUE] Добавлено задание " + b.ID + ": автор=tester сканер=Склад приоритет=1",
      "[INFO] [QUEUE] Отменено задание в очереди: " + a.ID,
      "[INFO] [QUEUE] Общая очередь: paused=false",
      "[ERR] [QUEUE] Задание " + b.ID + " завершилось ошибкой: нет бумаги",
      "[INFO] [QUEUE] Добавлено задание " + c.ID + ": автор=tester сканер=Склад приоритет=0",
      "[INFO] [QUEUE] Задание " + c.ID + " завершено: 0 стр. -> ",
  };
  auto lines = [&] {
    std::vector<std::string> out;
    for (auto& l : log_->Lines()) out.push_back(l.substr(std::min(l.find(" ["), l.size()) + 1));
    return out;
  };
  // The end of a run is logged right after its state is set.
  ASSERT_TRUE(waitUntil([&] { return lines().size() >= want.size(); }));
  EXPECT_EQ(lines(), want);
}

TEST_F(QueueTest, ProfileDeletedWhileWaiting) {
  start();
  Job busy = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  Job w1 = enqueue("s1");
  Job w2 = enqueue("s1");
  store_->RemoveScanner("s1");
  fake_.Release(0);
  for (auto* id : {&w1.ID, &w2.ID}) {
    ASSERT_TRUE(waitStatus(*id, "failed"));
    auto j = *job(*id);
    EXPECT_EQ(j.StatusMessage, "Сканер удалён из списка");
    EXPECT_EQ(j.Error, "сканер не найден");
  }
  EXPECT_EQ(status(busy.ID), "completed");
  EXPECT_EQ(fake_.CallCount(), 1u);  // the executor never ran for them
}

TEST_F(QueueTest, StatusTextsOfTheDriverReachTheJob) {
  start();
  std::mutex mu;
  std::vector<std::string> seen;
  queue::SharedQueue* raw = q_.get();
  q_->SetOnChange([&, raw] {
    // Snapshot and record in one step, so records follow snapshot order.
    std::lock_guard lk(mu);
    for (auto& j : raw->Snapshot()) {
      if (seen.empty() || seen.back() != j.StatusMessage) seen.push_back(j.StatusMessage);
    }
  });
  q_->SetPaused(true);  // so that the job is seen waiting first
  Job a = enqueue("s1");
  q_->SetPaused(false);
  ASSERT_TRUE(fake_.WaitCalls(1));
  ASSERT_TRUE(waitUntil([&] { return job(a.ID)->StatusMessage == "Сканирование на s1"; }));
  fake_.Release(0);
  // The end's broadcast comes right after the job is marked completed.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return !seen.empty() && seen.back() == "Готово (0 стр.)";
  }));
  q_->SetOnChange(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"В общей очереди...", "Подготовка сканера...", "Сканирование на s1",
                                            "Готово (0 стр.)"}));
}

// ---------------------------------------------------------------- clear, history

TEST_F(QueueTest, ClearFinishedKeepsActiveJobs) {
  start();
  Job running = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(1));
  Job queued = enqueue("s1");
  Job c1 = enqueue("s2");
  ASSERT_TRUE(fake_.WaitCalls(2));
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(c1.ID, "completed"));
  Job c2 = enqueue("s1");
  ASSERT_TRUE(q_->Cancel(c2.ID));
  EXPECT_EQ(q_->ClearFinished(), 2);
  auto snap = q_->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ID, running.ID);
  EXPECT_EQ(snap[1].ID, queued.ID);
  EXPECT_EQ(snap[1].Position, 1);
  EXPECT_EQ(q_->ClearFinished(), 0);
  fake_.Release(0);
  ASSERT_TRUE(fake_.WaitCalls(3));
  fake_.Release(2);
  ASSERT_TRUE(waitStatus(queued.ID, "completed"));
}

TEST_F(QueueTest, HistoryTrimOnEnqueue) {
  start(true);
  struct Case {
    int finished, active;
    size_t want;
  };
  for (Case c : {Case{40, 40, 81}, Case{78, 2, 53}}) {
    q_->ClearFinished();
    for (auto& j : q_->Snapshot()) ASSERT_TRUE(q_->Cancel(j.ID));
    q_->ClearFinished();
    std::vector<std::string> finishedIds;
    for (int i = 0; i < c.finished + c.active; ++i) {
      Job j = enqueue(i % 2 ? "s1" : "s2");
      // Finish the first `finished` jobs by cancelling them in the queue.
      if (i < c.finished) {
        ASSERT_TRUE(q_->Cancel(j.ID));
        finishedIds.push_back(j.ID);
      }
    }
    ASSERT_EQ(q_->Snapshot().size(), 80u);
    enqueue("s1");
    auto snap = q_->Snapshot();
    SCOPED_TRACE(testing::Message() << c.finished << " finished");
    ASSERT_EQ(snap.size(), c.want);
    size_t active = 0;
    std::set<std::string> kept;
    for (auto& j : snap) {
      if (j.Status == "queued") ++active;
      else kept.insert(j.ID);
    }
    EXPECT_EQ(active, static_cast<size_t>(c.active + 1));
    // The newest finished jobs are the ones kept.
    size_t keep = std::min<size_t>(50, finishedIds.size());
    EXPECT_EQ(kept, std::set<std::string>(finishedIds.end() - keep, finishedIds.end()));
  }
}

// ---------------------------------------------------------------- pause

TEST_F(QueueTest, PauseHoldsNewJobsAndResumeStartsThemTogether) {
  start();
  int before = changes_;
  q_->SetPaused(true);
  EXPECT_TRUE(q_->IsPaused());
  EXPECT_GT(changes_, before);
  EXPECT_TRUE(logHas("Общая очередь: paused=true"));
  Job a = enqueue("s1");
  Job b = enqueue("s2");
  Job a2 = enqueue("s1");
  auto st = q_->State();
  EXPECT_TRUE(st.Paused);
  EXPECT_EQ(job(a.ID)->Position, 1);
  EXPECT_EQ(job(b.ID)->Position, 1);
  EXPECT_EQ(job(a2.ID)->Position, 2);
  // Nothing starts while paused, however often the dispatcher is woken.
  q_->SetPaused(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_.CallCount(), 0u);
  EXPECT_EQ(status(a.ID), "queued");

  q_->SetPaused(false);
  EXPECT_FALSE(q_->IsPaused());
  EXPECT_TRUE(logHas("Общая очередь: paused=false"));
  ASSERT_TRUE(fake_.WaitCalls(2));
  EXPECT_EQ(status(a.ID), "running");
  EXPECT_EQ(status(b.ID), "running");
  EXPECT_EQ(status(a2.ID), "queued");

  // Pausing leaves running jobs alone; they finish normally.
  q_->SetPaused(true);
  fake_.Release(0);
  fake_.Release(1);
  ASSERT_TRUE(waitStatus(a.ID, "completed"));
  ASSERT_TRUE(waitStatus(b.ID, "completed"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(a2.ID), "queued");
  q_->SetPaused(false);
  ASSERT_TRUE(fake_.WaitCalls(3));
  fake_.Release(2);
  ASSERT_TRUE(waitStatus(a2.ID, "completed"));
}

// ---------------------------------------------------------------- close

TEST_F(QueueTest, CloseCancelsRunningKeepsQueuedAndMayRepeat) {
  start();
  Job r1 = enqueue("s1");
  Job r2 = enqueue("s2");
  Job w = enqueue("s1");
  ASSERT_TRUE(fake_.WaitCalls(2));
  q_->Close();
  ASSERT_TRUE(waitStatus(r1.ID, "cancelled"));
  ASSERT_TRUE(waitStatus(r2.ID, "cancelled"));
  EXPECT_EQ(job(r1.ID)->StatusMessage, "Отменено пользователем");
  // The dispatcher is gone: the waiting job and new ones stay queued.
  Job late = enqueue("s2");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(w.ID), "queued");
  EXPECT_EQ(status(late.ID), "queued");
  EXPECT_EQ(fake_.CallCount(), 2u);
  q_->Close();
  q_->Close();
}

TEST_F(QueueTest, DestroyingTheQueueEndsRunningScans) {
  start();
  enqueue("s1");
  enqueue("s2");
  ASSERT_TRUE(fake_.WaitCalls(2));
  q_.reset();  // closes, then waits for both runners
  EXPECT_TRUE(fake_.Get(0).ended);
  EXPECT_TRUE(fake_.Get(1).ended);
}

// Closing from many tasks at once, and from the change callback (the
// dispatcher's or a runner's own task), neither hangs nor fails.
TEST_F(QueueTest, CloseFromManyTasksAndFromTheCallback) {
  start();
  queue::SharedQueue* raw = q_.get();
  q_->SetOnChange([raw] {
    for (auto& j : raw->Snapshot())
      if (j.Status == "running") raw->Close();
  });
  Job a = enqueue("s1");
  ASSERT_TRUE(waitStatus(a.ID, "cancelled"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([raw] { raw->Close(); });
  for (auto& t : ts) t.join();
}

// The last owner may let the queue go inside the change callback (a
// callback that holds the queue only weakly, locking it for each call): in a
// runner's task at the end of its run, or in whichever task broadcasts a
// job's start. The queue ends cleanly either way.
TEST_F(QueueTest, LastOwnerReleasedInsideTheCallback) {
  struct Shared {
    std::mutex mu;
    std::shared_ptr<queue::SharedQueue> holder;
    std::weak_ptr<queue::SharedQueue> weak;
    std::atomic<bool> armed{false};
    bool atStart = false;
  };
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "at start" : "at end");
    start();
    // Captured by value: late broadcasts of the ending queue may come after
    // this iteration is over.
    auto sh = std::make_shared<Shared>();
    sh->atStart = atStart;
    sh->weak = q_;
    sh->holder = std::move(q_);
    sh->holder->SetOnChange([sh] {
      auto q = sh->weak.lock();
      if (!q || !sh->armed) return;
      std::lock_guard lk(sh->mu);
      if (!sh->holder) return;
      bool running = false;
      for (auto& j : q->Snapshot()) running = running || j.Status == "running";
      if (sh->atStart && !running) return;
      sh->holder.reset();
      // `q` may now be the final owner; it goes as the callback returns.
    });
    size_t calls = fake_.CallCount();
    queue::EnqueueRequest r;
    r.ScannerID = "s1";
    if (atStart) sh->armed = true;
    ASSERT_TRUE(sh->weak.lock()->Enqueue(r));
    if (!atStart) {
      ASSERT_TRUE(fake_.WaitCalls(calls + 1));
      sh->armed = true;
      fake_.Release(calls);
    }
    ASSERT_TRUE(waitUntil([&] { return sh->weak.expired(); }));
  }
}
