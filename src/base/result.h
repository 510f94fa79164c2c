#pragma once
// Operations return Result<T>: a value or an Error. Result<void> for
// operations that return only success or an error.

#include <expected>
#include <utility>

#include "base/error.h"

namespace tolvane {

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Result<void> Ok() { return {}; }

}  // namespace tolvane
