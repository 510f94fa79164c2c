// The Brother native driver's two loops: the probe and the scan job, each on
// a connection of its own.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "protocol/brother/brother.h"
#include "protocol/drivers.h"

namespace tolvane::protocol {

namespace brother {

namespace {

// Zero or less selects the default port. The range test comes before the cast, so 4294967376 gives
// -1 and is not cut down to port 80.
int effectivePort(int64_t port) {
  if (port <= 0) return kDefaultPort;
  return port > 65535 ? -1 : static_cast<int>(port);  // -1: refused by Dial
}

// Thousandths of an inch from millimetres; the added 0.5 rounds to nearest for non-negative input.
// 210 mm is 8267.7, stored as 8268.
int64_t mmToThousandths(int64_t mm) { return static_cast<int64_t>(static_cast<double>(mm) * 1000.0 / 25.4 + 0.5); }

// Writes ESC "R" and closes the connection when the job's context ends
// before the job does; the close ends a read in progress at once.
class cancelWatcher {
 public:
  cancelWatcher(const Context& ctx, TCPConn& conn, const brotherTimings& t) : conn_(conn), t_(t) {
    // The callback just sets a flag and signals, leaving the blocking write to the watcher's
    // thread. If the context ends before that thread starts to wait, the predicate in run still
    // sees the flag.
    reg_ = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      canceled_ = true;
      cv_.notify_all();
    });
    th_ = std::thread([this] { run(); });
  }
  ~cancelWatcher() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    // run uses conn_, so the thread must be over before the caller destroys the connection. If a
    // cancel is under way, this waits for its write and close.
    th_.join();
    reg_.Reset();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return finished_ || canceled_; });
    if (finished_) return;
    // The lock is dropped before the network calls, so neither the callback nor the destructor has
    // to wait for the write just to set its flag.
    lk.unlock();
    conn_.WriteWithin(brotherCancelCommand(), t_.CancelWrite);
    conn_.Close();
  }

  TCPConn& conn_;
  const brotherTimings& t_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool canceled_ = false;
  Context::Registration reg_;
  std::thread th_;
};

}  // namespace

// True means a Brother greeting came back, busy or not; rec stays untouched until then. The lease
// only refines the record, so its failure does not turn a found device into a miss.
bool probeBrotherNative(const Context& ctx, const std::string& ip, int64_t port, model::ScannerInfo& rec,
                        activity::Logger* log, const brotherTimings& t) {
  const int p = effectivePort(port);
  auto dialed = TCPConn::Dial(ctx, ip, p, t.ProbeConnect);
  if (!dialed) return false;
  TCPConn& conn = **dialed;
  // The probe follows its caller's deadline too: ending the context closes the socket.
  auto reg = ctx.OnDone([&conn] { conn.Close(); });
  // One deadline spans the greeting and the lease query, which sets none of its own.
  conn.SetDeadline(Clock::now() + t.ProbeSession);
  BufReader r(conn, 4096);

  auto line = readASCIILine(r);
  if (!line) return false;
  const bool ok = line->starts_with("+OK");
  const bool busy = line->starts_with("-NG");
  if (!ok && !busy) return false;

  activity::Info(log, kLogTag, "TCP {}:{} -> {}", ip, p, *line);
  rec.HasNative54921 = true;
  rec.NativePort = p;
  const std::string label = brotherPortLabel(p);
  if (busy) {
    rec.StatusText = fmt::format("Занят ({})", label);
    return true;
  }
  if (rec.StatusText.empty()) rec.StatusText = fmt::format("Готов ({})", label);
  auto lease = queryBrotherLease(r, conn, 200, "CGRAY", log, t);
  if (lease && lease->has_value()) {
    const brotherLease& l = **lease;
    rec.SupportsADF = true;
    if (l.ScanSource == 1 || l.ScanSource == 3) rec.StatusText = fmt::format("Готов ({}, лист в АПД)", label);
    // Sizes outside 51 to 399 mm (499 for height) leave the record's value as it was, so a lease
    // field of 0 cannot erase it.
    if (l.WidthMM >= 51 && l.WidthMM <= 399) rec.MaxPlatenWidth1000 = mmToThousandths(l.WidthMM);
    if (l.HeightMM >= 51 && l.HeightMM <= 499) rec.MaxPlatenHeight1000 = mmToThousandths(l.HeightMM);
  }
  return true;
}

// Runs greeting, lease query, source check and scan command in that order, then hands the
// connection to readBrotherStream. A return before that reports 0 pages with the reason.
model::ScanOutcome scanBrotherNative(const Context& ctx, const model::ScannerInfo& scanner,
                                     const model::ScanSettings& settings, const model::ProgressCallbacks& cb,
                                     activity::Logger* log, const brotherTimings& t) {
  model::ScanSettings s = settings;
  s.Normalize();
  const int port = effectivePort(scanner.NativePort);
  activity::Info(log, kLogTag, "Запуск сканирования {}:{} dpi={} color={} source={}", scanner.IP, port, s.DPI,
                 s.ColorMode, s.Source);

  cb.Status(fmt::format("Подключение к Brother TCP:{}...", port));
  auto dialed = TCPConn::Dial(ctx, scanner.IP, port, t.ScanConnect);
  if (!dialed) return {0, Error::Wrapf(dialed.error(), "ошибка подключения 54921: {}", dialed.error().Text())};
  TCPConn& conn = **dialed;
  cancelWatcher watcher(ctx, conn, t);  // stopped before the connection goes

  conn.SetDeadline(Clock::now() + t.Session);
  BufReader r(conn, 32768);

  auto greeting = readASCIILine(r);
  if (!greeting) {
    // The watcher ends a pending read by closing the connection, so the context is checked first;
    // otherwise a cancel would be reported as a connection error.
    if (ctx.Done()) return {0, Error("сканирование отменено", ErrorKind::Canceled)};
    return {0, Error::Wrapf(greeting.error(), "сканер 54921 закрыл соединение: {}", greeting.error().Text())};
  }
  if (greeting->starts_with("-NG")) return {0, NewDeviceStateError(fmt::format("сканер занят ({})", *greeting))};
  if (!greeting->starts_with("+OK")) return {0, Errorf("неожиданный ответ 54921: {}", *greeting)};

  const std::string mode = brotherModeName(s.ColorMode);
  cb.Status("Согласование параметров (Brother 54921)...");
  std::optional<brotherLease> lease;
  // A failed query is not fatal: lease stays empty, both source checks below are skipped and the
  // scan goes ahead with feedADF false.
  if (auto q = queryBrotherLease(r, conn, s.DPI, mode, log, t); q) lease = *q;
  // The query's error was dropped above, so a cancel during it shows up here.
  if (ctx.Done()) return {0, Error("сканирование отменено", ErrorKind::Canceled)};

  const bool wantADF = s.Source == "adf" || s.Source == "adf_duplex";
  bool feedADF = false;
  // Sources 1 and 3 mean a sheet lies in the feeder, which the device would take even for a
  // flatbed request, so that request is refused.
  if (lease && (lease->ScanSource == 1 || lease->ScanSource == 3)) {
    if (wantADF) {
      feedADF = true;
    } else {
      const std::string name = brotherSourceName(lease->ScanSource);
      activity::Warn(log, kLogTag, "Запрошен Планшет, но датчик Brother сообщает wScanSource={} ({})",
                     lease->ScanSource, name);
      return {0, NewDeviceStateError(fmt::format(
                     "в лотке АПД находится бумага (датчик Brother: {}). По протоколу Brother 54921 сканер всегда "
                     "берёт лист из АПД, пока он в лотке — уберите бумагу из АПД для сканирования с планшета или "
                     "выберите источник «АПД»",
                     name))};
    }
  } else if (lease && lease->ScanSource == 2 && wantADF) {
    // The lease says flatbed, so the feeder is asked directly. No answer counts as no paper.
    if (!queryBrotherDocInADF(&conn, r, log, t)) {
      activity::Warn(log, kLogTag,
                     "Запрошен АПД, но датчик Brother сообщает wScanSource=2 (Планшет) и D-Command=нет бумаги");
      return {0, NewDeviceStateError(
                     "в автоподатчике (АПД) нет бумаги — датчик сканера Brother сообщает «Планшет» (wScanSource=2). "
                     "Вставьте лист в лоток АПД до упора или переключите источник на «Планшет»")};
    }
    activity::Info(log, kLogTag,
                   "D-Command (\\x1bD\\nADF) подтвердил наличие документа в АПД, продолжаем сканирование");
    feedADF = true;
  }

  const std::string cmd = buildScanCommand(s, mode, brotherScanArea(lease, s, feedADF));
  activity::Info(log, kLogTag, "Отправка команды: {}", formatEscCmdForLog(cmd));
  if (IOResult wr = conn.Write(cmd); !wr.ok()) {
    if (ctx.Done()) return {0, Error("сканирование отменено", ErrorKind::Canceled)};
    return {0, Error::Wrapf(wr.Err(), "ошибка отправки команды 54921: {}", wr.Text)};
  }
  cb.Status(wantADF ? "Сканирование с АПД (Brother Native 54921)..."
                    : "Сканирование с планшета (Brother Native 54921)...");
  // The same reader goes on, since it may already have buffered bytes of the stream.
  return readBrotherStream(ctx, conn, r, cb, log, s, t);
}

}  // namespace brother

bool ProbeBrotherNative(const Context& ctx, const std::string& ip, int64_t port, model::ScannerInfo& rec,
                        activity::Logger* log) {
  return brother::probeBrotherNative(ctx, ip, port, rec, log, brother::brotherTimings{});
}

model::ScanOutcome ScanBrotherNative(const Context& ctx, const model::ScannerInfo& scanner,
                                     const model::ScanSettings& settings, const model::ProgressCallbacks& cb,
                                     activity::Logger* log) {
  // The temporary lives until the call returns, so the references to it held by the watcher and
  // the stream reader stay valid.
  return brother::scanBrotherNative(ctx, scanner, settings, cb, log, brother::brotherTimings{});
}

}  // namespace tolvane::protocol
