// Feeds arbitrary device output to the Brother record-stream reader. The
// first byte picks the source, the page limit and how reads are cut and
// interrupted by time-outs, so that every path of the reader is reached.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "protocol/brother/brother.h"

namespace {

using tolvane::Clock;
using tolvane::protocol::brother::IOResult;
using tolvane::protocol::brother::IOStatus;
using tolvane::protocol::brother::ioFailure;

class FuzzConn : public tolvane::protocol::brother::Conn {
 public:
  FuzzConn(const uint8_t* d, size_t n, uint8_t mode) : d_(d), n_(n), mode_(mode) {}
  IOResult Read(char* p, size_t cap) override {
    ++reads_;
    // Every few reads a time-out, as a silent device gives.
    if ((mode_ & 0x30) && reads_ % (((mode_ >> 4) & 3) * 3 + 1) == 0 && timeouts_ < 64) {
      ++timeouts_;
      return ioFailure(IOStatus::Timeout);
    }
    if (off_ >= n_) {
      if ((mode_ & 0x40) && tail_++ < 3) return ioFailure(IOStatus::Timeout);
      return ioFailure(IOStatus::Eof);
    }
    size_t chunk = (mode_ & 0x08) ? 1 + (reads_ * 37) % 700 : cap;
    size_t k = std::min({cap, chunk, n_ - off_});
    for (size_t i = 0; i < k; ++i) p[i] = static_cast<char>(d_[off_ + i]);
    off_ += k;
    IOResult r;
    r.N = k;
    return r;
  }
  IOResult Write(std::string_view d) override {
    if (mode_ & 0x80) return ioFailure(IOStatus::Failed);
    IOResult r;
    r.N = d.size();
    return r;
  }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}

 private:
  const uint8_t* d_;
  size_t n_;
  uint8_t mode_;
  size_t off_ = 0;
  size_t reads_ = 0;
  int timeouts_ = 0;
  int tail_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  FuzzConn conn(data + 1, size - 1, mode);
  tolvane::protocol::brother::BufReader r(conn, (mode & 0x04) ? 7 : 32768);
  tolvane::model::ScanSettings s;
  static const char* sources[] = {"platen", "adf", "adf_duplex", "adf"};
  s.Source = sources[mode & 3];
  s.DPI = 300;
  s.MaxPages = (mode & 0x40) ? 3 : 0;
  tolvane::protocol::brother::brotherTimings t;
  t.MaxPageBytes = 1 << 20;  // small enough that the limit is reached by the fuzzer
  size_t delivered = 0;
  tolvane::model::ProgressCallbacks cb;
  cb.OnPage = [&](const tolvane::model::ScannedPage& p) -> tolvane::Result<void> {
    if (p.Data.size() <= 100 || p.PageNumber != static_cast<int64_t>(++delivered)) __builtin_trap();
    return tolvane::Ok();
  };
  cb.OnStatus = [](const std::string&) {};
  auto out = tolvane::protocol::brother::readBrotherStream(tolvane::Context::Background(), conn, r, cb, nullptr, s, t);
  if (out.Pages < 0 || static_cast<size_t>(out.Pages) != delivered) __builtin_trap();
  if (out.Ok() && out.Pages == 0) __builtin_trap();  // success always brings pages
  return 0;
}
