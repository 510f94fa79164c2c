#pragma once
// The project's one error type: a user-facing text plus an optional wrapped
// cause. Wrapping keeps the inner text after a prefix ("init storage: ...")
// and a kind (device state, cancellation, ...) stays findable through wraps.

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tolvane {

enum class ErrorKind {
  Generic,
  DeviceState,  // a condition of the scanner itself; stops protocol fallback
  Canceled,     // the operation's context was cancelled
  Deadline,     // the operation's context ran past its deadline
  NotFound,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // The full text, prefixes included.
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == kind) return true;
    return false;
  }

  // "prefix: inner text", keeping the inner error as the cause.
  friend Error Wrap(std::string_view prefix, Error cause);
  // A formatted text that embeds the cause's text (the format names it
  // with {} like any other argument); the cause stays findable.
  template <typename... Args>
  static Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
    Error e(fmt::format(f, std::forward<Args>(args)...));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

inline Error Wrap(std::string_view prefix, Error cause) {
  Error e(fmt::format("{}: {}", prefix, cause.text_));
  e.cause_ = std::make_shared<Error>(std::move(cause));
  return e;
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Error NewDeviceStateError(std::string msg) { return Error(std::move(msg), ErrorKind::DeviceState); }
inline bool IsDeviceStateError(const Error& e) { return e.Is(ErrorKind::DeviceState); }
inline bool IsCanceled(const Error& e) { return e.Is(ErrorKind::Canceled) || e.Is(ErrorKind::Deadline); }

}  // namespace tolvane

template <>
struct fmt::formatter<tolvane::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
