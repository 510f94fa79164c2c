#pragma once
// Cancellation context: cancellation plus an optional deadline, derived from
// a parent. The queue cancels a job, callers give probes deadlines, drivers
// check it and hand it to the HTTP client and sockets.
//
// A Context is a cheap handle to shared state; copies refer to the same
// context. Cancelling a context cancels every context derived from it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tolvane {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;

  // The root: never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() or with its parent.
  Context WithCancel() const;
  // A child that also ends at the deadline (or the parent's, if earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Cancels this context and its descendants. No effect on the background
  // context or on one already done.
  void Cancel() const;

  bool Done() const;
  // Canceled or Deadline once done; a Generic empty error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline, or nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Waits up to d; returns true when the context is done (woken at once by a
  // cancel), false when d passed first.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs fn once when the context ends (at once if it already has), on the
  // thread that ends it. fn must be quick and must not block. Destroying the
  // registration unhooks fn and waits for a run of it in progress elsewhere.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<State> st_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace tolvane
