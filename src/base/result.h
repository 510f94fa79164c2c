#pragma once
// Operations return Result<T>: a value or an Error. Result<void> for
// operations that return only success or an error. Spell results with
// Result/Fail/Failf/Ok only: the fuzzing build uses a compiler whose
// standard library lacks std::expected and gets the small stand-in below.

#include <utility>
#include <version>

#include "base/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace tolvane {
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
}  // namespace tolvane
#else
#include <optional>
#include <variant>
namespace tolvane {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }
  const E& error() const& { return e_; }

 private:
  E e_;
};

template <typename T, typename E>
class Expected {
 public:
  using value_type = T;
  Expected() : v_(std::in_place_index<0>) {}
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Expected> &&
                                                        !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  template <typename U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class Expected<void, E> {
 public:
  using value_type = void;
  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace tolvane
#endif

namespace tolvane {

template <typename T = void>
using Result = Expected<T, Error>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> Fail(std::string text) { return Unexpected<Error>(Error(std::move(text))); }
template <typename... Args>
Unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Result<void> Ok() { return {}; }

}  // namespace tolvane
