/*
 * Each context is one mutex-guarded State that goes from live to done once and never back. That
 * change happens only in cancel, reached through Cancel, a passed deadline or the parent; it wakes
 * waiters, runs callbacks, then moves on to the children. Parents refer to children weakly and
 * children keep no link upward, so a child copies its parent's deadline when it is made.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool root = false;
  bool done = false;
  ErrorKind reason = ErrorKind::Generic;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  int running = 0;  // callbacks being run by the cancelling thread
  std::thread::id runner;

  void cancel(ErrorKind why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<unsigned long, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done || root) return;
      done = true;
      reason = why;
      // Both containers are emptied under the lock but used after it is released, because
      // callbacks and child cancels may call back into this context, and the mutex is not
      // recursive.
      kids.swap(children);
      cbs.swap(callbacks);
      // Tells Registration::Reset that a batch is in progress and on which thread; the second
      // notify_all, after running drops to 0, releases those waiting for it.
      running = 1;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lk(mu);
      running = 0;
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(why);
  }

  // Marks the context done when its deadline has passed.
  void checkDeadline() {
    bool due;
    {
      std::lock_guard lk(mu);
      due = !done && deadline && Clock::now() >= *deadline;
    }
    if (due) cancel(ErrorKind::Deadline);
  }
};

namespace {

// One thread fires every deadline so that OnDone callbacks run on time even
// when nobody polls the context.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    // Never deleted, because the detached thread goes on using the mutex and the map until the
    // process ends.
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives for the process
    return *w;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> st) {
    {
      std::lock_guard lk(mu_);
      due_.emplace(at, std::move(st));
    }
    cv_.notify_one();
  }

 private:
  DeadlineWatcher() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // The earliest entry is read again after each wake-up: if the thread sleeps towards a
      // deadline 10 s away and one 2 s away is added, Add's notify makes it sleep again for the
      // nearer one.
      auto at = due_.begin()->first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto st = due_.begin()->second;
      due_.erase(due_.begin());
      // Unlocked because checkDeadline may run callbacks, and one that creates a context with a
      // deadline would call Add and block on mu_.
      lk.unlock();
      if (auto s = st.lock()) s->checkDeadline();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;
};

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<Context::State>();
  bool parentDone = false;
  ErrorKind why = ErrorKind::Canceled;
  {
    std::lock_guard lk(parent->mu);
    // The earlier deadline wins: a parent with 5 s left and a request for 30 s give a child with 5
    // s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
    if (parent->done) {
      parentDone = true;
      why = parent->reason;
    } else if (!parent->root) {
      // Drop children that are gone so long-lived parents do not grow.
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(st);
    }
  }
  st->deadline = deadline;
  // Handled after the parent's lock is released. A child of a finished parent starts out done with
  // the parent's reason and is never listed among its children.
  if (parentDone) {
    st->cancel(why);
  } else if (deadline) {
    if (Clock::now() >= *deadline)
      st->cancel(ErrorKind::Deadline);
    else
      DeadlineWatcher::Get().Add(*deadline, st);
  }
  return st;
}

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    // The root flag makes cancel return early, keeps makeChild from recording children and makes
    // OnDone discard its callback, so this shared State does not grow.
    s->root = true;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel() const { return Context(makeChild(st_, std::nullopt)); }
Context Context::WithDeadline(Clock::time_point d) const { return Context(makeChild(st_, d)); }

void Context::Cancel() const { st_->cancel(ErrorKind::Canceled); }

bool Context::Done() const {
  st_->checkDeadline();
  std::lock_guard lk(st_->mu);
  return st_->done;
}

Error Context::Err() const {
  st_->checkDeadline();
  std::lock_guard lk(st_->mu);
  if (!st_->done) return Error();
  if (st_->reason == ErrorKind::Deadline) return Error("context deadline exceeded", ErrorKind::Deadline);
  return Error("context canceled", ErrorKind::Canceled);
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(st_->mu);
  return st_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  {
    std::unique_lock lk(st_->mu);
    // The wait is cut short at the deadline: with d of 10 s and 2 s left it wakes after 2 s, and
    // the Done call at the end marks the context done and returns true without relying on the
    // watcher thread.
    if (st_->deadline && *st_->deadline < until) until = *st_->deadline;
    st_->cv.wait_until(lk, until, [&] { return st_->done; });
    if (st_->done) return true;
  }
  return Done();
}

void Context::Wait() const {
  for (;;) {
    if (WaitFor(std::chrono::hours(24))) return;
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->done) {
      if (st_->root) return r;  // never ends
      r.st_ = st_;
      r.id_ = st_->nextId++;
      st_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // The context was already done, so fn runs here on the caller's thread, outside the lock, and
  // the registration returned is empty.
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unhooks the callback held so far before its State and id are overwritten; afterwards it
    // could no longer be found.
    Reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!st_) return;
  std::unique_lock lk(st_->mu);
  // Erasing nothing means a cancel has taken the callback. The cancelling thread itself must not
  // wait, or a callback that resets its own registration would deadlock; other threads wait for
  // the whole batch, not just their own callback.
  if (st_->callbacks.erase(id_) == 0 && st_->runner != std::this_thread::get_id()) {
    // Already taken by a cancel: wait until that run is over so the
    // callback never outlives what it refers to.
    st_->cv.wait(lk, [&] { return st_->running == 0; });
  }
  lk.unlock();
  st_.reset();
  id_ = 0;
}

}  // namespace tolvane
