/*
 * Converts jobs and requests to and from JSON and applies the ordering rules to a job list. One
 * comparison, priority then age, drives both the numbering of waiting jobs and their place on
 * display, so the two agree. Nothing here takes a lock, so a caller that shares the vector must
 * guard it for the whole call. Indices from DispatchOrder hold only until the vector is sorted or
 * trimmed.
 */
#include "queue/job.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace tolvane::queue {

ojson ToJSON(const Job& j) {
  ojson o = ojson::object();
  o["id"] = j.ID;
  o["position"] = j.Position;
  o["scannerId"] = j.ScannerID;
  o["scannerName"] = j.ScannerName;
  o["author"] = j.Author;
  o["clientHost"] = j.ClientHost;
  o["docTitle"] = j.DocTitle;
  if (!j.AppendDocID.empty()) o["appendDocId"] = j.AppendDocID;
  if (!j.TargetDocID.empty()) o["targetDocId"] = j.TargetDocID;
  o["priority"] = j.Priority;
  o["settings"] = model::ToJSON(j.Settings);
  o["status"] = j.Status;
  o["statusMessage"] = j.StatusMessage;
  o["pagesScanned"] = j.PagesScanned;
  if (!j.Error.empty()) o["error"] = j.Error;
  o["createdAt"] = j.CreatedAt;
  if (j.StartedAt != 0) o["startedAt"] = j.StartedAt;
  if (j.FinishedAt != 0) o["finishedAt"] = j.FinishedAt;
  return o;
}

ojson ToJSON(const EnqueueRequest& r) {
  ojson o = ojson::object();
  o["scannerId"] = r.ScannerID;
  o["author"] = r.Author;
  o["clientHost"] = r.ClientHost;
  o["docTitle"] = r.DocTitle;
  o["appendDocId"] = r.AppendDocID;
  o["priority"] = r.Priority;
  o["settings"] = model::ToJSON(r.Settings);
  return o;
}

Result<EnqueueRequest> EnqueueRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail("запрос должен быть JSON-объектом");
  EnqueueRequest r;
  try {
    ReadMember(j, "scannerId", r.ScannerID);
    ReadMember(j, "author", r.Author);
    ReadMember(j, "clientHost", r.ClientHost);
    ReadMember(j, "docTitle", r.DocTitle);
    ReadMember(j, "appendDocId", r.AppendDocID);
    ReadMember(j, "priority", r.Priority);
    if (auto it = j.find("settings"); it != j.end()) model::ReadScanSettings(*it, r.Settings);
  } catch (const JSONTypeError& e) {
    // The partly filled request is dropped, so a caller never sees half a decode.
    return Failf("неверный тип поля {}", e.key);
  }
  return r;
}

bool IsFinal(const std::string& status) { return status != kStatusQueued && status != kStatusRunning; }

int statusRank(const std::string& status) {
  if (status == kStatusRunning) return 0;
  if (status == kStatusQueued) return 1;
  return 2;
}

namespace {

// Urgent first, then the older job; equal keys keep list order (the callers
// sort stably), which breaks ties between jobs enqueued in the same second.
bool dispatchBefore(const Job& a, const Job& b) {
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  return a.CreatedAt < b.CreatedAt;
}

}  // namespace

std::vector<size_t> DispatchOrder(const std::vector<Job>& jobs) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].Status == kStatusQueued) idx.push_back(i);
  // Sorts indices, leaving the jobs in place: normal at 10, urgent at 20, normal at 5 gives 1, 2,
  // 0.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return dispatchBefore(jobs[a], jobs[b]); });
  return idx;
}

void RecomputePositions(std::vector<Job>& jobs) {
  // Clears old numbers first, since a job that has left the queue is not visited below.
  for (auto& j : jobs) j.Position = 0;
  // A stable sort of all queued jobs keeps each scanner's group in the same
  // relative order as sorting the groups one by one.
  std::map<std::string, int64_t> next;
  // A scanner's counter starts at 0, so queued jobs for scanners A, B, A get 1, 1, 2.
  for (size_t i : DispatchOrder(jobs)) jobs[i].Position = ++next[jobs[i].ScannerID];
}

void SortForDisplay(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    int ra = statusRank(a.Status), rb = statusRank(b.Status);
    if (ra != rb) return ra < rb;
    // Ranks are equal here, so both jobs are queued; running and finished ones fall through to
    // newest first.
    if (ra == 1) return dispatchBefore(a, b);
    return a.CreatedAt > b.CreatedAt;
  });
}

void TrimHistory(std::vector<Job>& jobs) {
  if (jobs.size() <= kHistoryTrimAbove) return;
  std::vector<Job> active, finished;
  for (auto& j : jobs) (IsFinal(j.Status) ? finished : active).push_back(std::move(j));
  // The front of the list is dropped: 85 finished jobs lose the first 35. The size check keeps the
  // unsigned subtraction from wrapping when there are fewer than 50.
  size_t drop = finished.size() > kHistoryKeepFinished ? finished.size() - kHistoryKeepFinished : 0;
  // Active jobs move to the front, so pointers and indices taken before the trim no longer hold.
  active.insert(active.end(), std::make_move_iterator(finished.begin() + drop),
                std::make_move_iterator(finished.end()));
  jobs = std::move(active);
}

}  // namespace tolvane::queue
