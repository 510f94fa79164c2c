#pragma once
// The in-memory activity log users read in the web client: a bounded list of
// finished lines, newest last; the oldest fall off when it is full.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvane::activity {

class Logger {
 public:
  explicit Logger(size_t max) : max_(max) { lines_.reserve(max); }

  // Category is a short upper-case tag ("QUEUE", "SCAN", ...); the message
  // is formatted with {fmt} before the lock is taken.
  template <typename... Args>
  void Info(std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
    add("INFO", cat, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Warn(std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
    add("WARN", cat, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Error(std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
    add("ERR", cat, fmt::format(f, std::forward<Args>(a)...));
  }

  // A copy of every line, oldest first.
  std::vector<std::string> Lines() const;
  void Clear();
  size_t Max() const { return max_; }

  void add(std::string_view level, std::string_view category, std::string_view message);

 private:
  mutable std::mutex mu_;  // leaf lock: nothing else is taken while it is held
  std::vector<std::string> lines_;
  size_t max_;
};

std::shared_ptr<Logger> NewLogger(size_t max);

// Calls through an absent log do nothing.
template <typename... Args>
void Info(Logger* l, std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
  if (l) l->Info(cat, f, std::forward<Args>(a)...);
}
template <typename... Args>
void Warn(Logger* l, std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
  if (l) l->Warn(cat, f, std::forward<Args>(a)...);
}
template <typename... Args>
void Error(Logger* l, std::string_view cat, fmt::format_string<Args...> f, Args&&... a) {
  if (l) l->Error(cat, f, std::forward<Args>(a)...);
}

}  // namespace tolvane::activity
