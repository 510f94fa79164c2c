#pragma once
// Shared pieces of the queue tests: a real store in a temporary folder, a
// scripted executor whose scans the test starts, releases and cancels, and
// a wait for a condition with a generous bound (a hang guard, not a speed
// check).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/logger.h"
#include "base/context.h"
#include "model/ids.h"
#include "queue/shared_queue.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace queue_test {

using namespace tolvane;
using namespace std::chrono_literals;

// Polls until pred holds; false after `bound` (the test then fails).
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One call of the scripted executor.
struct Call {
  std::string scannerId;
  model::ScanSettings settings;
  Context ctx = Context::Background();
  // Set by the test (under FakeScanner's lock through its helpers).
  bool released = false;
  bool ignoreCancel = false;     // keep running after a cancel until released
  std::vector<std::string> pageData;  // pages delivered once released
  std::optional<Error> err;      // returned once released
  // Seen by the test.
  bool ended = false;
  std::optional<Error> pageError;  // what OnPage answered, when it failed
};

class FakeScanner {
 public:
  // Scans not released by the test finish at once with these results.
  bool autoRelease = false;
  std::vector<std::string> autoPages;

  queue::ScanExecutor Executor() {
    return [this](const Context& ctx, const model::ScannerInfo* profile, const model::ScanSettings& settings,
                  const model::ProgressCallbacks& cb) { return run(ctx, profile, settings, cb); };
  }

  size_t CallCount() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  int MaxActivePerScanner() {
    std::lock_guard lk(mu_);
    return maxPerScanner_;
  }
  int MaxActiveTotal() {
    std::lock_guard lk(mu_);
    return maxTotal_;
  }
  int ActiveTotal() {
    std::lock_guard lk(mu_);
    return activeTotal_;
  }
  // Scanner ids in the order their scans began.
  std::vector<std::string> StartOrder() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(c->scannerId);
    return out;
  }
  bool WaitCalls(size_t n) {
    return waitUntil([&] { return CallCount() >= n; });
  }
  bool WaitEnded(size_t i) {
    return waitUntil([&] {
      std::lock_guard lk(mu_);
      return i < calls_.size() && calls_[i]->ended;
    });
  }
  // Lets call i finish with the given pages and error.
  void Release(size_t i, std::vector<std::string> pages = {}, std::optional<Error> err = std::nullopt) {
    std::lock_guard lk(mu_);
    auto& c = *calls_.at(i);
    c.pageData = std::move(pages);
    c.err = std::move(err);
    c.released = true;
    cv_.notify_all();
  }
  void SetIgnoreCancel(size_t i) {
    std::lock_guard lk(mu_);
    calls_.at(i)->ignoreCancel = true;
  }
  Call Get(size_t i) {
    std::lock_guard lk(mu_);
    return *calls_.at(i);
  }

 private:
  model::ScanOutcome run(const Context& ctx, const model::ScannerInfo* profile, const model::ScanSettings& settings,
                         const model::ProgressCallbacks& cb) {
    auto call = std::make_shared<Call>();
    call->scannerId = profile ? profile->ID : "";
    call->settings = settings;
    call->ctx = ctx;
    {
      std::lock_guard lk(mu_);
      if (autoRelease) {
        call->released = true;
        call->pageData = autoPages;
      }
      calls_.push_back(call);
      int n = ++active_[call->scannerId];
      maxPerScanner_ = std::max(maxPerScanner_, n);
      maxTotal_ = std::max(maxTotal_, ++activeTotal_);
    }
    cb.Status("Сканирование на " + call->scannerId);
    {
      auto reg = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return call->released || (!call->ignoreCancel && ctx.Done()); });
      lk.unlock();
      // reg is destroyed here, outside mu_, since its callback takes mu_.
    }
    model::ScanOutcome out;
    std::vector<std::string> pages;
    std::optional<Error> err;
    {
      std::lock_guard lk(mu_);
      pages = call->pageData;
      err = call->err;
    }
    for (size_t i = 0; i < pages.size() && !err; ++i) {
      model::ScannedPage p;
      p.Data = pages[i];
      p.MimeType = "image/jpeg";
      p.PageNumber = static_cast<int64_t>(i) + 1;
      p.DPI = settings.DPI;
      p.UsedProtocol = "fake";
      if (auto r = cb.Page(p); !r) {
        err = r.error();
        std::lock_guard lk(mu_);
        call->pageError = r.error();
        break;
      }
      ++out.Pages;
    }
    if (!err && ctx.Done() && !call->released) err = ctx.Err();
    out.Err = err;
    {
      std::lock_guard lk(mu_);
      --active_[call->scannerId];
      --activeTotal_;
      call->ended = true;
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::map<std::string, int> active_;
  int activeTotal_ = 0;
  int maxPerScanner_ = 0;
  int maxTotal_ = 0;
};

// Folders of this suite's own.
struct TempDir : tolvane::testsupport::TempDir {
  TempDir() : tolvane::testsupport::TempDir("tolvane-queue-") {}
};

// A store with two scanner profiles, "s1" and "s2", and a log.
class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    auto st = storage::NewStore(dir_.str());
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    addProfile("s1", "Офисный", "Model One");
    addProfile("s2", "Склад", "Model Two");
    log_ = activity::NewLogger(400);
  }
  void TearDown() override {
    // The queue waits for its runners before the store and the folder go.
    q_.reset();
  }

  void addProfile(const std::string& id, const std::string& name, const std::string& model) {
    model::ScannerInfo p;
    p.ID = id;
    p.Name = name;
    p.Model = model;
    store_->SaveProfile(p);
  }

  // Starts the queue with the scripted executor; counts change callbacks.
  void start(bool paused = false) {
    q_ = queue::NewSharedQueue(store_, fake_.Executor(), log_.get(), false);
    if (paused) q_->SetPaused(true);
    queue::SharedQueue* raw = q_.get();
    q_->SetOnChange([this, raw] {
      ++changes_;
      // The callback may read the queue: it is never called under its lock.
      (void)raw->Snapshot();
      (void)raw->IsPaused();
    });
  }

  queue::Job enqueue(const std::string& scanner, int64_t prio = 0, const std::string& title = "doc") {
    queue::EnqueueRequest r;
    r.ScannerID = scanner;
    r.Author = "tester";
    r.DocTitle = title;
    r.Priority = prio;
    auto j = q_->Enqueue(r);
    EXPECT_TRUE(j) << (j ? "" : j.error().Text());
    return j ? *j : queue::Job{};
  }

  std::optional<queue::Job> job(const std::string& id) {
    for (auto& j : q_->Snapshot())
      if (j.ID == id) return j;
    return std::nullopt;
  }
  std::string status(const std::string& id) {
    auto j = job(id);
    return j ? j->Status : "<gone>";
  }
  bool waitStatus(const std::string& id, const std::string& want) {
    bool ok = waitUntil([&] { return status(id) == want; });
    if (!ok) ADD_FAILURE() << id << " is " << status(id) << ", want " << want;
    return ok;
  }
  bool logHas(const std::string& part) {
    for (auto& l : log_->Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  TempDir dir_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<activity::Logger> log_;
  FakeScanner fake_;
  std::shared_ptr<queue::SharedQueue> q_;
  std::atomic<int> changes_{0};
};

}  // namespace queue_test
