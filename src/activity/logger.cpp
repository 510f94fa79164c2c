#include "activity/logger.h"

#include <chrono>
#include <ctime>

namespace tolvane::activity {
namespace {

std::string localClock() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

void Logger::add(std::string_view level, std::string_view category, std::string_view message) {
  std::string line = fmt::format("{} [{}] [{}] {}", localClock(), level, category, message);
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > max_) lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - max_));
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void Logger::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::shared_ptr<Logger> NewLogger(size_t max) { return std::make_shared<Logger>(max); }

}  // namespace tolvane::activity
