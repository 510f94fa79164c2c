#pragma once
// The hub's one shared scan queue: jobs for every scanner, at most one
// running job per scanner, urgent jobs first, finished jobs kept as history.
//
// Lock rule: the queue lock guards all queue state and is held only for
// short steps. The store, the executor, the activity log and the change
// callback are never called while it is held, so the callback may call
// Snapshot and IsPaused.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity/logger.h"
#include "base/json.h"
#include "base/result.h"
#include "queue/executor.h"
#include "queue/job.h"

namespace tolvane::storage {
class Store;
}

namespace tolvane::queue {

// What the state snapshot shows of the queue, read in one step.
struct QueueState {
  bool Paused = false;
  std::vector<Job> Jobs;  // display order
};
// {"paused": ..., "jobs": [...]}
ojson ToJSON(const QueueState& s);

class SharedQueue {
 public:
  // Use NewSharedQueue; the dispatcher starts here.
  SharedQueue(std::shared_ptr<storage::Store> store, ScanExecutor executor, activity::Logger* log, bool demoMode);
  // Closes the queue and waits for the runners still ending their jobs
  // (Close has cancelled their scans, so they return soon).
  ~SharedQueue();
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  // Files a queued job for an existing profile and returns a copy of it.
  Result<Job> Enqueue(const EnqueueRequest& req);
  // Cancels a queued or running job; a finished job is left as it is.
  Result<void> Cancel(const std::string& jobId);
  // Queues a new job with the old job's request; the old job stays.
  Result<Job> Retry(const std::string& jobId);
  // Removes every job that is neither queued nor running; returns how many.
  int64_t ClearFinished();
  // Copies of all jobs in display order.
  std::vector<Job> Snapshot();
  // Paused flag and jobs taken under one lock, for the state snapshot.
  QueueState State();
  void SetPaused(bool paused);
  bool IsPaused();
  // Called after every change, in the task that made it, never under the
  // queue lock; may be called from many tasks at once.
  void SetOnChange(std::function<void()> fn);
  // Cancels every running scan and stops the dispatcher (waiting for it
  // unless called from the dispatcher's own task). Queued jobs stay queued
  // and nothing starts any more. May be called more than once, from any
  // task. Does not wait for the cancelled runs to end.
  void Close();
  bool DemoMode() const { return demoMode_; }

  // All queue state and its tasks. The dispatcher and every runner hold a
  // share of it, so it outlives this handle even when the last owner of the
  // handle lets it go inside one of those tasks (from the change callback).
  struct Core;

 private:
  std::shared_ptr<Core> core_;
  const bool demoMode_;
};

// Makes the queue and starts its dispatcher. In demo mode an empty executor
// means demoExecute. The log may be null.
std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<storage::Store> store, ScanExecutor executor,
                                            activity::Logger* log, bool demoMode);

}  // namespace tolvane::queue
