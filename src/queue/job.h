#pragma once
// The records of the shared scan queue and the pure rules that order them:
// per-scanner positions, dispatch order, display order, history trimming.
// Everything here is plain data; the locking lives in SharedQueue.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/scan_settings.h"

namespace tolvane::queue {

// Job states.
inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";

// More jobs than this make the next enqueue drop old finished ones...
inline constexpr size_t kHistoryTrimAbove = 80;
// ...keeping this many of the most recently enqueued finished jobs.
inline constexpr size_t kHistoryKeepFinished = 50;

struct Job {
  std::string ID;
  int64_t Position = 0;  // 1 = next among the queued jobs of its scanner; 0 when not queued
  std::string ScannerID;
  std::string ScannerName;
  std::string Author;
  std::string ClientHost;
  std::string DocTitle;
  std::string AppendDocID;
  std::string TargetDocID;
  int64_t Priority = 0;  // 1 urgent, 0 normal
  model::ScanSettings Settings;
  std::string Status;
  std::string StatusMessage;
  int64_t PagesScanned = 0;
  std::string Error;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;

  bool operator==(const Job&) const = default;
};

struct EnqueueRequest {
  std::string ScannerID;
  std::string Author;
  std::string ClientHost;
  std::string DocTitle;
  std::string AppendDocID;
  int64_t Priority = 0;  // above 0 means urgent
  model::ScanSettings Settings;
};

// The JSON form sent to clients; appendDocId, targetDocId, error,
// startedAt and finishedAt are left out while empty or 0.
ojson ToJSON(const Job& j);
ojson ToJSON(const EnqueueRequest& r);
// Decodes a client's request; absent members stay empty, a member of the
// wrong JSON type (or a body that is no object) fails the whole decode.
Result<EnqueueRequest> EnqueueRequestFromJSON(const json& j);

// True for "completed", "failed", "cancelled" (and any state that is
// neither queued nor running).
bool IsFinal(const std::string& status);

// "running" 0, "queued" 1, anything else 2.
int statusRank(const std::string& status);

// Sets Position on every job: 0 unless queued; queued jobs are numbered
// 1, 2, ... per scanner in dispatch order (urgent first, then older first,
// then list order).
void RecomputePositions(std::vector<Job>& jobs);

// Indices of the queued jobs in the order the dispatcher considers them.
std::vector<size_t> DispatchOrder(const std::vector<Job>& jobs);

// Sorts copies for display: running (newest first), then queued in dispatch
// order, then finished (newest first); ties keep their list order.
void SortForDisplay(std::vector<Job>& jobs);

// Above kHistoryTrimAbove jobs: all active jobs in list order followed by the
// last kHistoryKeepFinished finished ones. Active jobs are never dropped.
void TrimHistory(std::vector<Job>& jobs);

}  // namespace tolvane::queue
