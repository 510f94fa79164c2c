#pragma once
// A counting semaphore whose waiters give up when a context ends, so that
// tasks still queued for a slot do nothing after cancellation.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tolvane::discovery {

class Slots {
 public:
  explicit Slots(int n) : free_(n > 0 ? n : 1) {}

  // True with a slot taken; false when `ctx` ended first (when given).
  bool Acquire(const Context* ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (ctx && ctx->Done()) return false;
      if (free_ > 0) {
        --free_;
        return true;
      }
      // Woken by a release; the short wait also notices a cancellation.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace tolvane::discovery
