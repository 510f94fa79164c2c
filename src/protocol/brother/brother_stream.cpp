// Exchanges on an open Brother connection: the text line reader, the lease
// and ADF queries, and the record stream of a scan job.

#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "protocol/brother/brother.h"
#include "protocol/multipart.h"

namespace tolvane::protocol::brother {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string hexBytes(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", p[i]);
  }
  return out;
}

Error canceledError() { return Error("сканирование отменено", ErrorKind::Canceled); }

}  // namespace

// Fails only when no byte came before the error: "+OK" cut off by a close still returns "+OK", and
// a bare LF returns an empty line.
Result<std::string> readASCIILine(BufReader& r) {
  std::string line;
  for (;;) {
    uint8_t b = 0;
    IOResult res = r.ReadByte(b);
    if (!res.ok()) {
      if (line.empty()) return Fail(res.Err());
      break;  // what came before the failure is the line
    }
    line += static_cast<char>(b);
    if (b == '\n' || line.size() >= kMaxLineBytes) break;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The reply has two forms. A first byte of 0x00 is followed by a two-byte length and that many
// bytes of text; any other byte already belongs to a text line and is put back. The outer Result
// fails on I/O or a bad length, while a reply parseLeaseReply rejects is a success holding
// nullopt.
Result<std::optional<brotherLease>> queryBrotherLease(BufReader& r, Conn& w, int64_t dpi, std::string_view modeName,
                                                     activity::Logger* log, const brotherTimings&) {
  if (IOResult wr = w.Write(buildLeaseQuery(dpi, modeName)); !wr.ok()) return Fail(wr.Err());

  uint8_t first = 0;
  if (IOResult rr = r.ReadByte(first); !rr.ok()) return Fail(rr.Err());
  std::string reply;
  if (first != 0x00) {
    r.UnreadByte();
    auto line = readASCIILine(r);
    if (!line) return Fail(line.error());
    reply = std::move(*line);
  } else {
    unsigned char lb[2];
    if (IOResult rr = r.ReadFull(reinterpret_cast<char*>(lb), 2); !rr.ok()) return Fail(rr.Err());
    int len = le16(lb);
    if (len < 1 || len > 512) return Failf("invalid lease length {}", len);
    reply.resize(static_cast<size_t>(len));
    if (IOResult rr = r.ReadFull(reply.data(), reply.size()); !rr.ok()) return Fail(rr.Err());
  }
  return parseLeaseReply(reply, log);
}

// Paper is reported only when the first byte of the answer is 0x80. A failed write, a timeout or
// another byte all give false, so the caller cannot tell them apart.
bool queryBrotherDocInADF(Conn* c, BufReader& r, activity::Logger* log, const brotherTimings& t) {
  if (!c) return false;
  c->SetDeadline(Clock::now() + t.DCommand);
  bool answer = false;
  if (IOResult wr = c->Write(brotherDCommand()); !wr.ok()) {
    activity::Warn(log, kLogTag, "D-Command ошибка отправки: {}", wr.Text);
  } else {
    char buf[64];
    // Bytes the reader already holds come before those on the socket, so they are taken first.
    IOResult rr = r.Buffered() > 0 ? r.ReadSome(buf, sizeof buf) : c->Read(buf, sizeof buf);
    if (rr.ok() && rr.N > 0) {
      auto b0 = static_cast<unsigned char>(buf[0]);
      activity::Info(log, kLogTag, "D-Command \\x1bD\\nADF -> {} байт [0x{:02X}]", rr.N, b0);
      answer = b0 == 0x80;
    } else {
      activity::Info(log, kLogTag, "D-Command \\x1bD\\nADF: нет ответа ({})", rr.Text);
    }
  }
  // Restores the long limit on every path past the null check; otherwise the scan would go on
  // under the short D-Command limit.
  c->SetDeadline(Clock::now() + t.Session);
  return answer;
}

namespace {

// The state of one job's record stream.
class streamReader {
 public:
  streamReader(const Context& ctx, Conn& c, BufReader& r, const model::ProgressCallbacks& cb, activity::Logger* log,
               const model::ScanSettings& s, const brotherTimings& t)
      : ctx_(ctx), c_(c), r_(r), cb_(cb), log_(log), s_(s), t_(t) {
    if (s.Source == "platen") {
      limit_ = 1;
    } else {
      limit_ = s.MaxPages > 0 ? s.MaxPages : 100;
    }
  }

  model::ScanOutcome run();

 private:
  // Record-level failure: the pages so far and the reason.
  model::ScanOutcome fail(Error e) { return {pages_, std::move(e)}; }
  model::ScanOutcome readFailure(const IOResult& res) {
    if (ctx_.Done() || res.St == IOStatus::Closed) return fail(canceledError());
    return fail(Error::Wrapf(res.Err(), "ошибка чтения потока 54921: {}", res.Text));
  }
  // In this and the next three methods an empty result means carry on, and a value is the job's
  // final outcome.
  std::optional<model::ScanOutcome> readImageBlock();
  std::optional<model::ScanOutcome> appendData(size_t n);
  // Finishes the page in the buffer; an error of OnPage ends the scan.
  std::optional<model::ScanOutcome> finishPage();
  // What an end-of-page record does; a value ends the scan.
  std::optional<model::ScanOutcome> endOfPage();

  const Context& ctx_;
  Conn& c_;
  BufReader& r_;
  const model::ProgressCallbacks& cb_;
  activity::Logger* log_;
  const model::ScanSettings& s_;
  const brotherTimings& t_;

  int64_t pages_ = 0;
  int64_t limit_ = 1;
  // The JPEG bytes of the page being received. Empty means between pages, which decides the time
  // limits and whether a silence ends the job well.
  std::string page_;
  // Counts the type byte too, so 12 stands for 11 bytes after it. Set once per job, not per page.
  int headerSize_ = 0;  // 0 until the first image block
  // Set when the header is a length-prefixed block followed by the data length, so its size may
  // vary.
  bool varWrap_ = false;
  bool afterPageEnd_ = false;
  bool nextPageRequested_ = false;
};

std::optional<model::ScanOutcome> streamReader::appendData(size_t n) {
  if (n == 0) return std::nullopt;
  if (page_.size() + n > t_.MaxPageBytes) {
    return fail(Errorf("страница 54921 превышает допустимый размер ({} МБ)", t_.MaxPageBytes >> 20));
  }
  if (IOResult res = r_.AppendFull(page_, n); !res.ok()) return readFailure(res);
  return std::nullopt;
}

// The first image block of a job is used to find the header size, from where the JPEG start marker
// FF D8 sits; later blocks use that result. The header ends with a little-endian data length.
std::optional<model::ScanOutcome> streamReader::readImageBlock() {
  if (headerSize_ == 0) {
    unsigned char h[13];
    if (IOResult res = r_.ReadFull(reinterpret_cast<char*>(h), sizeof h); !res.ok()) return readFailure(res);
    size_t more = 0;
    if (h[11] == 0xFF && h[12] == 0xD8) {
      headerSize_ = 12;
      page_.append(reinterpret_cast<char*>(h + 11), 2);
      int len = le16(h + 9);
      // The length includes the two marker bytes already read: 1000 leaves 998 to fetch.
      more = len > 2 ? static_cast<size_t>(len - 2) : 0;
      // Two prefix bytes, 7 bytes and two length bytes make the 11 that precede the data; the 6
      // below makes 10 in the same way.
      if (le16(h) == 7) varWrap_ = true;
    } else if (h[10] == 0xFF && h[11] == 0xD8) {
      headerSize_ = 11;
      // With the shorter header h[12] is already image data, so three bytes are kept and len loses
      // 3.
      page_.append(reinterpret_cast<char*>(h + 10), 3);
      int len = le16(h + 8);
      more = len > 3 ? static_cast<size_t>(len - 3) : 0;
      if (le16(h) == 6) varWrap_ = true;
    } else {
      headerSize_ = 12;
      page_.append(reinterpret_cast<char*>(h + 11), 2);
      int len = le16(h + 9);
      more = len > 2 ? static_cast<size_t>(len - 2) : 0;
    }
    activity::Info(log_, kLogTag, "Калибровка 0x64: headerSize={} varWrap={} hdr={}", headerSize_, varWrap_,
                   hexBytes(h, 11));
    return appendData(more);
  }
  if (varWrap_) {
    unsigned char lb[2];
    if (IOResult res = r_.ReadFull(reinterpret_cast<char*>(lb), 2); !res.ok()) return readFailure(res);
    if (IOResult res = r_.Discard(le16(lb)); !res.ok()) return readFailure(res);
    if (IOResult res = r_.ReadFull(reinterpret_cast<char*>(lb), 2); !res.ok()) return readFailure(res);
    return appendData(le16(lb));
  }
  unsigned char h[12];
  // The type byte is already consumed. For size 12 this reads 11 bytes, and the length is at h[9]
  // and h[10].
  const size_t n = static_cast<size_t>(headerSize_ - 1);
  if (IOResult res = r_.ReadFull(reinterpret_cast<char*>(h), n); !res.ok()) return readFailure(res);
  return appendData(le16(h + (headerSize_ - 3)));
}

// A buffer under 101 bytes is dropped without counting or failing, so an end-of-job record right
// after an end-of-page one adds no second page.
std::optional<model::ScanOutcome> streamReader::finishPage() {
  if (page_.size() < 101) {
    page_.clear();
    return std::nullopt;
  }
  std::string data;
  if (auto cut = ExtractJPEGBytes(page_); cut && cut->size() > 100) {
    data = std::move(*cut);
  } else {
    data = std::move(page_);
  }
  // A moved-from string has no certain content, and run relies on page_ being empty here.
  page_.clear();
  page_.shrink_to_fit();
  // Counted before the callback, so a page it rejects is still in the outcome.
  ++pages_;
  bool eoi = data.size() >= 2 && static_cast<unsigned char>(data[data.size() - 2]) == 0xFF &&
             static_cast<unsigned char>(data.back()) == 0xD9;
  activity::Info(log_, kLogTag, "Страница #{} собрана: {} байт (EOI={})", pages_, data.size(), eoi);
  model::ScannedPage p;
  p.Data = std::move(data);
  p.MimeType = "image/jpeg";
  p.PageNumber = pages_;
  p.DPI = s_.DPI;
  p.UsedProtocol = "brother_native";
  if (auto r = cb_.Page(p); !r) return fail(r.error());
  return std::nullopt;
}

std::optional<model::ScanOutcome> streamReader::endOfPage() {
  if (auto out = finishPage()) return out;
  if (pages_ >= limit_) return model::ScanOutcome{pages_, std::nullopt};
  if (s_.Source != "platen") cb_.Status(fmt::format("Сканирование страницы {} (АПД / 54921)...", pages_ + 1));
  afterPageEnd_ = true;
  nextPageRequested_ = false;
  return std::nullopt;
}

model::ScanOutcome streamReader::run() {
  for (;;) {
    if (ctx_.Done()) return fail(canceledError());
    // Set anew on each turn, as arriving data pushes the limit to ByteArrival. By default the
    // device gets 4 seconds after a page end to start the next sheet itself, then 25 once asked.
    if (pages_ >= 1 && page_.empty()) {
      c_.SetReadDeadline(Clock::now() + (afterPageEnd_ && !nextPageRequested_ ? t_.AfterPageEnd : t_.NextPage));
    }
    uint8_t type = 0;
    IOResult res = r_.ReadByte(type);
    if (!res.ok()) {
      // Cancellation first: the watcher's close also ends the stream.
      if (ctx_.Done() || res.St == IOStatus::Closed) return fail(canceledError());
      // The page in the buffer may lack an end record, so it is delivered before the stream counts
      // as over.
      if (res.St == IOStatus::Eof) {
        if (auto out = finishPage()) return *out;
        break;
      }
      // Silence after a page end may mean the device waits to be asked, so one request goes out
      // before the job is given up.
      if (res.St == IOStatus::Timeout && afterPageEnd_ && !nextPageRequested_) {
        activity::Info(log_, kLogTag, "Запрос следующей страницы АПД (\\x1bX\\n\\x80 для protocol<=6)...");
        c_.SetWriteDeadline(Clock::now() + t_.NextPageWrite);
        IOResult wr = c_.Write(brotherNextPageRequest());
        c_.SetWriteDeadline(std::nullopt);
        if (!wr.ok()) break;  // the pages so far; none at all is still a failed scan
        nextPageRequested_ = true;
        continue;
      }
      // Silence or another read error between pages ends the job well; in the middle of a page it
      // falls through to the failure below.
      if (pages_ >= 1 && page_.empty()) {
        activity::Info(log_, kLogTag, "Завершение после {} стр. (таймаут ожидания следующей страницы)", pages_);
        break;
      }
      return fail(Error::Wrapf(res.Err(), "ошибка чтения потока 54921: {}", res.Text));
    }
    c_.SetReadDeadline(Clock::now() + t_.ByteArrival);

    switch (type) {
      case 0x64:
        if (auto out = readImageBlock()) return *out;
        afterPageEnd_ = false;
        nextPageRequested_ = false;
        break;
      case 0x82: {
        // Newer devices end a page with 0x82 and nine bytes of page
        // information where older ones send the single byte 0x81.
        if (IOResult rr = r_.Discard(9); !rr.ok()) return readFailure(rr);
        if (auto out = endOfPage()) return *out;
        break;
      }
      case 0x81:
        if (auto out = endOfPage()) return *out;
        break;
      case 0x80:
        if (auto out = finishPage()) return *out;
        activity::Info(log_, kLogTag, "Получен маркер завершения задания (0x80 SCAN_EOF)");
        // An end of job that brought no page is a failed scan, not an empty success.
        if (pages_ == 0) return fail(Error("сканер 54921 не передал страниц"));
        return {pages_, std::nullopt};
      case 0xC2:
        // After at least one page an empty feeder is the normal end; before that it is an error.
        if (auto out = finishPage()) return *out;
        if (pages_ >= 1) return {pages_, std::nullopt};
        return fail(NewDeviceStateError("в автоподатчике нет бумаги (0xC2)"));
      case 0x83:
      case 0xC3:
      case 0xE3:
        return fail(NewDeviceStateError(fmt::format("сканирование отменено на МФУ (0x{:02X})", type)));
      case 0xC4:
        return fail(NewDeviceStateError("таймаут сканера Brother (0xC4)"));
      case 0x84:
      case 0x85: {
        // This byte must be consumed, or its value would be taken as the next record type.
        uint8_t ignored = 0;
        if (IOResult rr = r_.ReadByte(ignored); !rr.ok()) return readFailure(rr);
        break;
      }
      default:
        break;  // filler
    }
  }
  if (pages_ >= 1) return {pages_, std::nullopt};
  return fail(Error("сканер 54921 не передал страниц"));
}

}  // namespace

model::ScanOutcome readBrotherStream(const Context& ctx, Conn& c, BufReader& r, const model::ProgressCallbacks& cb,
                                     activity::Logger* log, const model::ScanSettings& s, const brotherTimings& t) {
  // Every byte that arrives pushes the silence limit out again.
  auto prevHook = std::move(r.OnData);
  r.OnData = [&c, &t] { c.SetReadDeadline(Clock::now() + t.ByteArrival); };
  streamReader sr(ctx, c, r, cb, log, s, t);
  model::ScanOutcome out = sr.run();
  // The hook holds references to c and t, so it must not outlast this call on a reader the caller
  // keeps.
  r.OnData = std::move(prevHook);
  return out;
}

}  // namespace tolvane::protocol::brother
