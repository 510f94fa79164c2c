#include "queue/shared_queue.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "model/ids.h"
#include "storage/store.h"

namespace tolvane::queue {
namespace {

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Local wall-clock time as HH-MM-SS, for automatic document titles.
std::string localHMS() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:02}-{:02}-{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string newJobID() { return fmt::format("job_{}_{}", nowMillis(), model::NewUUID().substr(0, 5)); }

}  // namespace

ojson ToJSON(const QueueState& s) {
  ojson jobs = ojson::array();
  for (const auto& j : s.Jobs) jobs.push_back(ToJSON(j));
  ojson o = ojson::object();
  o["paused"] = s.Paused;
  o["jobs"] = std::move(jobs);
  return o;
}

// ---------------------------------------------------------------- core

struct SharedQueue::Core : std::enable_shared_from_this<SharedQueue::Core> {
  Core(std::shared_ptr<storage::Store> s, ScanExecutor e, activity::Logger* l)
      : store(std::move(s)), executor(std::move(e)), log(l) {
    jobs.reserve(64);
  }
  ~Core() {
    // Joinable only when the handle went in the dispatcher's own task; the
    // dispatcher has ended its loop by then (possibly in this very task).
    if (dispatcher.joinable()) dispatcher.detach();
  }

  // The cancellation of one running job, made and filed by the dispatch
  // pass when it marks the job running, so a Cancel that arrives before the
  // runner's task has even started still reaches the scan.
  struct CancelEntry {
    Context ctx;
    bool requested = false;  // Cancel or Close asked, under mu
  };
  struct Started {
    Job job;  // the job as it was when it started
    Context ctx;
  };

  // Fixed after construction.
  const std::shared_ptr<storage::Store> store;
  const ScanExecutor executor;
  activity::Logger* const log;

  std::mutex mu;
  bool paused = false;
  bool closed = false;  // set by Close: no job starts afterwards
  std::vector<Job> jobs;
  std::map<std::string, std::string> runningByScanner;  // scanner id -> job id
  std::map<std::string, CancelEntry> cancels;           // job id -> its cancellation
  std::function<void()> onChange;
  int runners = 0;     // runs started and not yet ended, task made or not
  int unlaunched = 0;  // of these, the ones whose task the dispatcher has yet to make
  std::condition_variable runnersDone;

  // The wake-up signal (room for one pending signal) and the stop signal,
  // under their own small lock so that triggering never waits for mu.
  std::mutex sigMu;
  std::condition_variable sigCv;
  bool notifyPending = false;
  bool stopped = false;

  // The dispatcher's thread; joined by the first Close made outside the
  // dispatcher's own task (which never takes joinMu).
  std::mutex joinMu;
  std::thread dispatcher;

  void start();
  Result<Job> Enqueue(const EnqueueRequest& req);
  Result<void> Cancel(const std::string& jobId);
  Result<Job> Retry(const std::string& jobId);
  int64_t ClearFinished();
  QueueState State();
  void SetPaused(bool p);
  bool IsPaused();
  void SetOnChange(std::function<void()> fn);
  void Close();
  void waitRunners();

  void trigger();
  void broadcast();
  void dispatchLoop();
  void tryStartAvailable();
  void runJob(const Started& s);
  void runScan(const Started& s);
  void endRun(const Started& s);
  void finishJob(const std::string& jobId, const char* status, std::string message, std::string errorText);
  void finishJobLocked(Job& j, const char* status, std::string message, std::string errorText);
  void recomputePositionsLocked() { RecomputePositions(jobs); }
  void trimHistoryLocked() { TrimHistory(jobs); }
  Job* findLocked(const std::string& jobId);
  bool cancelRequestedLocked(const std::string& jobId);
};

namespace {
// The queue whose runner, or whose dispatcher, this task is, if any.
thread_local const SharedQueue::Core* tlsRunnerOf = nullptr;
thread_local const SharedQueue::Core* tlsDispatcherOf = nullptr;
}  // namespace

void SharedQueue::Core::start() {
  std::lock_guard lk(joinMu);
  dispatcher = std::thread([self = shared_from_this()] {
    tlsDispatcherOf = self.get();
    self->dispatchLoop();
  });
}

Job* SharedQueue::Core::findLocked(const std::string& jobId) {
  for (auto& j : jobs)
    if (j.ID == jobId) return &j;
  return nullptr;
}

bool SharedQueue::Core::cancelRequestedLocked(const std::string& jobId) {
  auto it = cancels.find(jobId);
  return it != cancels.end() && it->second.requested;
}

void SharedQueue::Core::trigger() {
  {
    std::lock_guard lk(sigMu);
    notifyPending = true;
  }
  sigCv.notify_one();
}

void SharedQueue::Core::broadcast() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    fn = onChange;
  }
  if (fn) fn();
}

// ---------------------------------------------------------------- operations

Result<Job> SharedQueue::Core::Enqueue(const EnqueueRequest& req) {
  auto profile = store->GetScanner(req.ScannerID);
  if (!profile) return Fail("сканер не найден (сначала выберите или добавьте сканер)");

  model::ScanSettings settings = req.Settings;
  settings.Normalize();
  std::string author = TrimSpace(req.Author);
  if (author.empty()) author = "Пользователь";
  std::string title = TrimSpace(req.DocTitle);
  if (title.empty()) title = fmt::format("{}_{}", author, localHMS());

  Job job;
  job.ID = newJobID();
  job.ScannerID = profile->ID;
  job.ScannerName = TrimSpace(profile->Name).empty() ? profile->Model : profile->Name;
  job.Author = author;
  job.ClientHost = req.ClientHost;
  job.DocTitle = title;
  job.AppendDocID = req.AppendDocID;
  job.Priority = req.Priority > 0 ? 1 : 0;
  job.Settings = settings;
  job.Status = kStatusQueued;
  job.StatusMessage = "В общей очереди...";
  job.CreatedAt = nowUnix();

  Job copy;
  {
    std::lock_guard lk(mu);
    jobs.push_back(job);
    trimHistoryLocked();
    recomputePositionsLocked();
    copy = *findLocked(job.ID);  // a new job is active, so trimming kept it
  }
  activity::Info(log, "QUEUE", "Добавлено задание {}: автор={} сканер={} приоритет={}", copy.ID, copy.Author,
                 copy.ScannerName, copy.Priority);
  trigger();
  broadcast();
  return copy;
}

Result<void> SharedQueue::Core::Cancel(const std::string& jobId) {
  enum class Was { Queued, Running } was;
  std::optional<Context> running;
  {
    std::lock_guard lk(mu);
    Job* j = findLocked(jobId);
    if (!j) return Fail("задание не найдено");
    if (j->Status == kStatusQueued) {
      was = Was::Queued;
      j->Status = kStatusCancelled;
      j->StatusMessage = "Отменено в очереди";
      j->FinishedAt = nowUnix();
      recomputePositionsLocked();
    } else if (j->Status == kStatusRunning) {
      was = Was::Running;
      j->StatusMessage = "Отмена сканирования...";
      // Filed by the pass that started the job, so it is always there.
      if (auto it = cancels.find(jobId); it != cancels.end()) {
        it->second.requested = true;
        running = it->second.ctx;
      }
    } else {
      return Ok();
    }
  }
  if (was == Was::Queued) {
    activity::Info(log, "QUEUE", "Отменено задание в очереди: {}", jobId);
  } else if (running) {
    // Outside the lock: cancelling runs the abort hooks the scan registered
    // on its context.
    running->Cancel();
  }
  broadcast();
  return Ok();
}

Result<Job> SharedQueue::Core::Retry(const std::string& jobId) {
  EnqueueRequest req;
  {
    std::lock_guard lk(mu);
    Job* j = findLocked(jobId);
    if (!j) return Fail("задание не найдено");
    req.ScannerID = j->ScannerID;
    req.Author = j->Author;
    req.ClientHost = j->ClientHost;
    req.DocTitle = j->DocTitle;
    // The old append target, not the old job's own new document.
    req.AppendDocID = j->AppendDocID;
    req.Priority = j->Priority;
    req.Settings = j->Settings;
  }
  return Enqueue(req);
}

int64_t SharedQueue::Core::ClearFinished() {
  int64_t removed;
  {
    std::lock_guard lk(mu);
    size_t before = jobs.size();
    std::erase_if(jobs, [](const Job& j) { return IsFinal(j.Status); });
    removed = static_cast<int64_t>(before - jobs.size());
    recomputePositionsLocked();
  }
  broadcast();
  return removed;
}

QueueState SharedQueue::Core::State() {
  QueueState s;
  {
    std::lock_guard lk(mu);
    recomputePositionsLocked();
    s.Paused = paused;
    s.Jobs = jobs;
  }
  SortForDisplay(s.Jobs);
  return s;
}

void SharedQueue::Core::SetPaused(bool p) {
  {
    std::lock_guard lk(mu);
    paused = p;
  }
  activity::Info(log, "QUEUE", "Общая очередь: paused={}", p);
  if (!p) trigger();
  broadcast();
}

bool SharedQueue::Core::IsPaused() {
  std::lock_guard lk(mu);
  return paused;
}

void SharedQueue::Core::SetOnChange(std::function<void()> fn) {
  std::lock_guard lk(mu);
  onChange = std::move(fn);
}

void SharedQueue::Core::Close() {
  std::vector<Context> toCancel;
  {
    std::lock_guard lk(mu);
    closed = true;
    for (auto& [id, c] : cancels) {
      c.requested = true;
      toCancel.push_back(c.ctx);
    }
  }
  // Cancelled outside the lock: a cancel runs the abort hooks the scans
  // registered on their contexts, which must never run under the queue lock.
  for (auto& c : toCancel) c.Cancel();
  {
    std::lock_guard lk(sigMu);
    stopped = true;
  }
  sigCv.notify_all();
  // The dispatcher ends on its own once it sees the stop signal; it cannot
  // wait for itself.
  if (tlsDispatcherOf == this) return;
  std::lock_guard lk(joinMu);
  if (dispatcher.joinable()) dispatcher.join();
}

void SharedQueue::Core::waitRunners() {
  // A runner that lets the last handle go cannot wait for itself, and the
  // dispatcher cannot wait for the runs it has yet to give a task (they find
  // their scans cancelled and end without calling the executor).
  bool inRunner = tlsRunnerOf == this;
  bool inDispatcher = tlsDispatcherOf == this;
  std::unique_lock lk(mu);
  runnersDone.wait(lk, [&] { return runners - (inRunner ? 1 : 0) - (inDispatcher ? unlaunched : 0) <= 0; });
}

// ---------------------------------------------------------------- dispatcher

void SharedQueue::Core::dispatchLoop() {
  for (;;) {
    tryStartAvailable();
    std::unique_lock lk(sigMu);
    sigCv.wait(lk, [&] { return notifyPending || stopped; });
    if (stopped) return;
    notifyPending = false;
  }
}

void SharedQueue::Core::tryStartAvailable() {
  std::vector<Started> started;
  {
    std::lock_guard lk(mu);
    if (paused || closed) return;
    recomputePositionsLocked();
    std::set<std::string> startedThisRound;
    for (size_t i : DispatchOrder(jobs)) {
      Job& j = jobs[i];
      if (runningByScanner.contains(j.ScannerID) || startedThisRound.contains(j.ScannerID)) continue;
      startedThisRound.insert(j.ScannerID);
      j.Status = kStatusRunning;
      j.Position = 0;
      j.StartedAt = nowUnix();
      j.StatusMessage = "Подготовка сканера...";
      runningByScanner[j.ScannerID] = j.ID;
      Context ctx = Context::Background().WithCancel();
      cancels.insert_or_assign(j.ID, CancelEntry{ctx, false});
      ++runners;
      ++unlaunched;
      started.push_back(Started{j, ctx});
    }
    recomputePositionsLocked();
  }
  if (started.empty()) return;
  broadcast();
  for (auto& s : started) {
    std::optional<std::string> failure;
    try {
      std::thread([self = shared_from_this(), s] {
        tlsRunnerOf = self.get();
        self->runJob(s);
      }).detach();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard lk(mu);
      --unlaunched;
    }
    if (failure) {
      // No task could be made: end the job here so its scanner frees.
      finishJob(s.job.ID, kStatusFailed, "Ошибка сканирования", *failure);
      endRun(s);
    }
  }
}

// ---------------------------------------------------------------- one run

void SharedQueue::Core::finishJob(const std::string& jobId, const char* status, std::string message,
                                  std::string errorText) {
  std::lock_guard lk(mu);
  if (Job* j = findLocked(jobId)) finishJobLocked(*j, status, std::move(message), std::move(errorText));
}

void SharedQueue::Core::finishJobLocked(Job& j, const char* status, std::string message, std::string errorText) {
  j.Status = status;
  j.StatusMessage = std::move(message);
  j.Error = std::move(errorText);
  j.FinishedAt = nowUnix();
}

void SharedQueue::Core::runJob(const Started& s) {
  try {
    runScan(s);
  } catch (const std::exception& e) {
    // An executor or store that throws must not take the hub down, and the
    // job must still end and free its scanner.
    finishJob(s.job.ID, kStatusFailed, "Ошибка сканирования", e.what());
  } catch (...) {
    finishJob(s.job.ID, kStatusFailed, "Ошибка сканирования", "неизвестная ошибка");
  }
  endRun(s);
}

void SharedQueue::Core::runScan(const Started& s) {
  const Job& job = s.job;
  const std::string& id = job.ID;

  auto profile = store->GetScanner(job.ScannerID);
  if (!profile) {
    finishJob(id, kStatusFailed, "Сканер удалён из списка", "сканер не найден");
    return;
  }

  std::string targetDoc;  // known from the first stored page on
  model::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& text) {
    {
      std::lock_guard lk(mu);
      Job* j = findLocked(id);
      // "Отмена сканирования..." stays until the run ends.
      if (!j || cancelRequestedLocked(id)) return;
      j->StatusMessage = text;
    }
    broadcast();
  };
  cb.OnPage = [&](const model::ScannedPage& page) -> Result<void> {
    bool created = false;
    if (targetDoc.empty()) {
      if (!job.AppendDocID.empty())
        if (auto d = store->GetDocument(job.AppendDocID)) targetDoc = d->ID;
      if (targetDoc.empty()) {
        // Made only now, so a job that ends before its first page leaves
        // no empty document behind.
        targetDoc = store->CreateDocument(job.DocTitle, job.Author, profile->ID, job.ScannerName).ID;
        created = true;
      }
      std::lock_guard lk(mu);
      if (Job* j = findLocked(id)) j->TargetDocID = targetDoc;
    }
    auto added = store->AddPage(targetDoc, page);
    if (!added) {
      if (created) {
        // The document was made for this very page and got nothing: do not
        // leave it behind empty.
        if (auto d = store->GetDocument(targetDoc); d && d->Pages.empty()) (void)store->DeleteDocument(targetDoc);
        targetDoc.clear();
        std::lock_guard lk(mu);
        if (Job* j = findLocked(id)) j->TargetDocID.clear();
      }
      return Fail(added.error());
    }
    {
      std::lock_guard lk(mu);
      if (Job* j = findLocked(id)) {
        ++j->PagesScanned;
        if (!cancelRequestedLocked(id)) j->StatusMessage = fmt::format("Получено страниц: {}", j->PagesScanned);
      }
    }
    broadcast();
    return Ok();
  };

  model::ScanOutcome out;
  // A cancel that came before the runner got here skips the scan.
  if (!s.ctx.Done()) {
    if (!executor) {
      out.Err = Error("сканирование недоступно");
    } else {
      out = executor(s.ctx, &*profile, job.Settings, cb);
    }
  }

  enum class End { Cancelled, Failed, Completed } end;
  {
    std::lock_guard lk(mu);
    // A cancel wins over whatever the executor returned, even one that
    // landed in the same moment as the executor's end.
    bool cancelled = s.ctx.Done() || cancelRequestedLocked(id);
    Job* j = findLocked(id);
    if (cancelled) {
      end = End::Cancelled;
      if (j) finishJobLocked(*j, kStatusCancelled, "Отменено пользователем", "");
    } else if (out.Err) {
      end = End::Failed;
      if (j) finishJobLocked(*j, kStatusFailed, "Ошибка сканирования", out.Err->Text());
    } else {
      end = End::Completed;
      if (j) finishJobLocked(*j, kStatusCompleted, fmt::format("Готово ({} стр.)", out.Pages), "");
    }
  }
  if (end == End::Failed)
    activity::Error(log, "QUEUE", "Задание {} завершилось ошибкой: {}", id, out.Err->Text());
  else if (end == End::Completed)
    activity::Info(log, "QUEUE", "Задание {} завершено: {} стр. -> {}", id, out.Pages, targetDoc);
}

void SharedQueue::Core::endRun(const Started& s) {
  s.ctx.Cancel();  // releases the context
  {
    std::lock_guard lk(mu);
    cancels.erase(s.job.ID);
    if (auto it = runningByScanner.find(s.job.ScannerID); it != runningByScanner.end() && it->second == s.job.ID)
      runningByScanner.erase(it);
    recomputePositionsLocked();
  }
  trigger();  // the next job of this scanner may start
  broadcast();
  {
    std::lock_guard lk(mu);
    --runners;
  }
  runnersDone.notify_all();
}

// ---------------------------------------------------------------- handle

SharedQueue::SharedQueue(std::shared_ptr<storage::Store> store, ScanExecutor executor, activity::Logger* log,
                         bool demoMode)
    : core_(std::make_shared<Core>(std::move(store), std::move(executor), log)), demoMode_(demoMode) {
  core_->start();
}

SharedQueue::~SharedQueue() {
  // In the dispatcher's own task (the last handle let go from the change
  // callback) the dispatcher is not joined: it holds its share of the core,
  // ends on its own, and the core detaches it when it goes.
  core_->Close();
  core_->waitRunners();
}

// Each call holds its own share of the core, so a change callback that lets
// the last handle go in the middle of the call leaves it nothing dangling.
Result<Job> SharedQueue::Enqueue(const EnqueueRequest& req) { return std::shared_ptr(core_)->Enqueue(req); }
Result<void> SharedQueue::Cancel(const std::string& jobId) { return std::shared_ptr(core_)->Cancel(jobId); }
Result<Job> SharedQueue::Retry(const std::string& jobId) { return std::shared_ptr(core_)->Retry(jobId); }
int64_t SharedQueue::ClearFinished() { return std::shared_ptr(core_)->ClearFinished(); }
std::vector<Job> SharedQueue::Snapshot() { return core_->State().Jobs; }
QueueState SharedQueue::State() { return core_->State(); }
void SharedQueue::SetPaused(bool paused) { std::shared_ptr(core_)->SetPaused(paused); }
bool SharedQueue::IsPaused() { return core_->IsPaused(); }
void SharedQueue::SetOnChange(std::function<void()> fn) { core_->SetOnChange(std::move(fn)); }
void SharedQueue::Close() { std::shared_ptr(core_)->Close(); }

std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<storage::Store> store, ScanExecutor executor,
                                            activity::Logger* log, bool demoMode) {
  if (demoMode && !executor) executor = demoExecute;
  return std::make_shared<SharedQueue>(std::move(store), std::move(executor), log, demoMode);
}

}  // namespace tolvane::queue
