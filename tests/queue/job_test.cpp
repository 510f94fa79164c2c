/*
 * Checks the queue's ordering, trimming and JSON rules as plain functions over a vector of Job,
 * with no running queue or clock. Tests build jobs with makeJob and pass them to functions that
 * either change the vector in place or, like DispatchOrder, return indexes into it. Small integers
 * stand for creation times, which makes ties easy to set up. The last tests cover the JSON form of
 * a job and the decoding of enqueue requests.
 */
#include "queue/job.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::queue;

namespace {

// Sets only the fields that ordering and trimming are tested on; the rest keep their defaults.
Job makeJob(std::string id, std::string scanner, std::string status, int64_t prio, int64_t created) {
  Job j;
  j.ID = std::move(id);
  j.ScannerID = std::move(scanner);
  j.Status = std::move(status);
  j.Priority = prio;
  j.CreatedAt = created;
  return j;
}

// Returns a reference into jobs, valid until the vector changes. An unknown id records a test
// failure and yields an empty static Job, so the remaining checks can still run.
const Job& byId(const std::vector<Job>& jobs, const std::string& id) {
  for (auto& j : jobs)
    if (j.ID == id) return j;
  ADD_FAILURE() << "no job " << id;
  static Job none;
  return none;
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(j.ID);
  return out;
}

}  // namespace

// Positions count separately for each scanner: on s1 the urgent C comes first although it is
// newest, then A and B. Running and finished jobs get 0.
TEST(QueueRules, PositionsArePerScannerUrgentFirstThenOlder) {
  std::vector<Job> jobs = {
      makeJob("run", "s1", kStatusRunning, 0, 1),   // busy scanner's running job
      makeJob("A", "s1", kStatusQueued, 0, 10),
      makeJob("B", "s1", kStatusQueued, 0, 10),     // same second as A: list order decides
      makeJob("other", "s2", kStatusQueued, 0, 5),
      makeJob("C", "s1", kStatusQueued, 1, 20),     // urgent, newest
      makeJob("done", "s1", kStatusCompleted, 0, 0),
  };
  for (auto& j : jobs) j.Position = 99;  // stale values must be overwritten
  RecomputePositions(jobs);
  EXPECT_EQ(byId(jobs, "C").Position, 1);
  EXPECT_EQ(byId(jobs, "A").Position, 2);
  EXPECT_EQ(byId(jobs, "B").Position, 3);
  EXPECT_EQ(byId(jobs, "other").Position, 1);
  EXPECT_EQ(byId(jobs, "run").Position, 0);
  EXPECT_EQ(byId(jobs, "done").Position, 0);

  std::vector<std::string> order;
  for (size_t i : DispatchOrder(jobs)) order.push_back(jobs[i].ID);
  // One order across all scanners: priority first, then age, so C (urgent) precedes other (5), A
  // and B (10). Jobs of the busy scanner s1 are listed as well.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "other", "A", "B"}));
}

TEST(QueueRules, DisplayOrderRunningThenQueuedThenFinished) {
  std::vector<Job> jobs = {
      makeJob("f-old", "s1", kStatusFailed, 0, 1),      makeJob("q-normal", "s1", kStatusQueued, 0, 2),
      makeJob("r-old", "s2", kStatusRunning, 0, 3),     makeJob("c-new", "s1", kStatusCompleted, 0, 9),
      makeJob("q-urgent", "s3", kStatusQueued, 1, 8),   makeJob("r-new", "s1", kStatusRunning, 0, 7),
      makeJob("x-same1", "s1", kStatusCancelled, 0, 5), makeJob("x-same2", "s1", kStatusCancelled, 0, 5),
      makeJob("q-old", "s2", kStatusQueued, 0, 1),
  };
  SortForDisplay(jobs);
  // Running jobs go newest first (7, 3), queued ones urgent first and then oldest first (1, 2),
  // finished ones newest first (9, 5, 5, 1). The two jobs created at 5 keep their list order.
  EXPECT_EQ(ids(jobs), (std::vector<std::string>{"r-new", "r-old", "q-urgent", "q-old", "q-normal", "c-new",
                                                 "x-same1", "x-same2", "f-old"}));
}

TEST(QueueRules, StatusRankAndFinal) {
  EXPECT_EQ(statusRank(kStatusRunning), 0);
  EXPECT_EQ(statusRank(kStatusQueued), 1);
  // An unknown status such as "weird" ranks with the finished ones and counts as final.
  for (const char* s : {kStatusCompleted, kStatusFailed, kStatusCancelled, "weird"}) {
    EXPECT_EQ(statusRank(s), 2) << s;
    EXPECT_TRUE(IsFinal(s)) << s;
  }
  EXPECT_FALSE(IsFinal(kStatusQueued));
  EXPECT_FALSE(IsFinal(kStatusRunning));
}

TEST(QueueRules, HistoryTrim) {
  struct Case {
    int active, finished;
    size_t wantSize;
  };
  // Trimming starts above 80 jobs and removes only finished ones beyond 50. So 3 + 78 = 81 shrinks
  // to 3 + 50 = 53, 2 + 78 = 80 stays, and 41 + 40 = 81 stays because only 40 are finished.
  for (Case c : {Case{41, 40, 81}, Case{3, 78, 53}, Case{2, 78, 80}, Case{81, 0, 81}, Case{0, 81, 50}}) {
    std::vector<Job> jobs;
    // Interleave active and finished jobs so list order is visible.
    int a = 0, f = 0, n = 0;
    while (a < c.active || f < c.finished) {
      if (f < c.finished && (n % 2 == 0 || a >= c.active))
        jobs.push_back(makeJob("f" + std::to_string(f++), "s", kStatusCompleted, 0, n));
      else {
        // Alternates the two active statuses, since both must survive trimming.
        const char* st = a % 2 ? kStatusRunning : kStatusQueued;
        jobs.push_back(makeJob("a" + std::to_string(a++), "s", st, 0, n));
      }
      ++n;
    }
    TrimHistory(jobs);
    SCOPED_TRACE(testing::Message() << c.active << " active, " << c.finished << " finished");
    ASSERT_EQ(jobs.size(), c.wantSize);
    if (jobs.size() == static_cast<size_t>(c.active + c.finished)) continue;  // untouched
    // Active jobs first in list order, then the newest 50 finished in list order.
    for (int i = 0; i < c.active; ++i) EXPECT_EQ(jobs[i].ID, "a" + std::to_string(i));
    // With 78 finished jobs, f28 to f77 remain.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(jobs[c.active + i].ID, "f" + std::to_string(c.finished - 50 + i));
  }
}

TEST(QueueRules, JobJSONOrderAndOmittedMembers) {
  Job j = makeJob("job_1_abcde", "s1", kStatusQueued, 1, 100);
  j.Position = 2;
  j.ScannerName = "Офис";
  j.Author = "Аня";
  j.ClientHost = "127.0.0.1";
  j.DocTitle = "Счёт";
  j.StatusMessage = "В общей очереди...";
  j.Settings.Normalize();
  ojson o = ToJSON(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  // Optional members that are empty or unset are left out entirely, not written as empty strings
  // or zeros.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "position", "scannerId", "scannerName", "author", "clientHost",
                                            "docTitle", "priority", "settings", "status", "statusMessage",
                                            "pagesScanned", "createdAt"}));

  j.AppendDocID = "doc_1";
  j.TargetDocID = "doc_2";
  j.Error = "сбой";
  j.StartedAt = 101;
  j.FinishedAt = 102;
  o = ToJSON(j);
  keys.clear();
  for (auto& [k, v] : o.items()) keys.push_back(k);
  // Once set, the optional members appear at fixed places among the others, not at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "position", "scannerId", "scannerName", "author", "clientHost",
                                            "docTitle", "appendDocId", "targetDocId", "priority", "settings",
                                            "status", "statusMessage", "pagesScanned", "error", "createdAt",
                                            "startedAt", "finishedAt"}));
  EXPECT_EQ(o["settings"]["dpi"], 300);
  EXPECT_EQ(o["finishedAt"], 102);
}

TEST(QueueRules, EnqueueRequestDecoding) {
  json ok = json::parse(R"({"scannerId":"s1","author":"Аня","docTitle":"t","appendDocId":"doc_1",
                            "priority":5,"settings":{"source":"adf","dpi":200}})");
  auto r = EnqueueRequestFromJSON(ok);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ScannerID, "s1");
  EXPECT_EQ(r->Author, "Аня");
  EXPECT_EQ(r->AppendDocID, "doc_1");
  // Decoding passes the priority through as given, without limiting its range.
  EXPECT_EQ(r->Priority, 5);
  EXPECT_EQ(r->Settings.Source, "adf");
  EXPECT_EQ(r->Settings.DPI, 200);

  // Values of the wrong type are refused, not converted, even inside settings; so is a body that
  // is not an object.
  for (const char* bad : {R"({"priority":"1"})", R"({"scannerId":5})", R"({"settings":{"dpi":"x"}})", R"([1])",
                          R"("text")"}) {
    auto b = EnqueueRequestFromJSON(json::parse(bad));
    EXPECT_FALSE(b) << bad;
  }
  // Absent members stay empty.
  auto empty = EnqueueRequestFromJSON(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ScannerID.empty());
  EXPECT_EQ(empty->Priority, 0);
}
