/*
 * Plays back a queue of steps that the chained Data, Timeout and Fail calls append; Read consumes
 * it from the front, while Write collects output in one string. Deadlines are only stored for the
 * test to look at and never cut a read or write short.
 */
#pragma once
// A connection fed from memory: scripted reads (data chunks, time-outs, the
// end) and a record of what was written.

#include <deque>
#include <string>

#include "protocol/brother/conn.h"

namespace brothertest {

using tolvane::Clock;
using tolvane::protocol::brother::IOResult;
using tolvane::protocol::brother::IOStatus;

class MemConn : public tolvane::protocol::brother::Conn {
 public:
  struct Step {
    std::string Data;  // empty with St == Ok never happens
    IOStatus St = IOStatus::Ok;
  };
  MemConn& Data(std::string d) {
    // An empty chunk is dropped, because queued it would make Read return Ok with zero bytes.
    if (d.empty()) return *this;
    steps_.push_back({std::move(d), IOStatus::Ok});
    return *this;
  }
  MemConn& Timeout() {
    steps_.push_back({{}, IOStatus::Timeout});
    return *this;
  }
  MemConn& Fail() {
    steps_.push_back({{}, IOStatus::Failed});
    return *this;
  }
  bool FailWrites = false;

  IOResult Read(char* p, size_t n) override {
    // An exhausted script reads as Eof on every further call.
    if (steps_.empty()) return tolvane::protocol::brother::ioFailure(IOStatus::Eof);
    Step& s = steps_.front();
    if (s.St != IOStatus::Ok) {
      // Copied first, since s refers to the element that pop_front destroys.
      IOStatus st = s.St;
      steps_.pop_front();
      return tolvane::protocol::brother::ioFailure(st);
    }
    // A chunk may span several reads: "abcde" read with n = 2 gives "ab" and leaves "cde" at the
    // front.
    size_t k = std::min(n, s.Data.size());
    std::copy(s.Data.begin(), s.Data.begin() + static_cast<long>(k), p);
    s.Data.erase(0, k);
    if (s.Data.empty()) steps_.pop_front();
    IOResult r;
    r.N = k;
    return r;
  }
  IOResult Write(std::string_view d) override {
    if (FailWrites) return tolvane::protocol::brother::ioFailure(IOStatus::Failed, "запись отклонена");
    written += d;
    IOResult r;
    r.N = d.size();
    return r;
  }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { readDeadline = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { writeDeadline = t; }

  std::string written;
  std::optional<Clock::time_point> readDeadline, writeDeadline;

 private:
  std::deque<Step> steps_;
};

}  // namespace brothertest
