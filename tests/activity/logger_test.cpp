/*
 * Exercises the activity log's bounded buffer, its line format and its behaviour under parallel
 * writers. Each test builds its own logger and inspects it through Lines(), which returns a
 * snapshot.
 */
#include "activity/logger.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

using namespace tolvane::activity;

TEST(Logger, CapKeepsNewestLinesInOrder) {
  Logger l(400);
  for (int i = 1; i <= 401; ++i) l.Info("QUEUE", "line {}", i);
  auto lines = l.Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with("line 2"));
  EXPECT_TRUE(lines.back().ends_with("line 401"));
  l.Clear();
  l.Warn("SCAN", "x");
  EXPECT_EQ(l.Lines().size(), 1u);
  EXPECT_EQ(l.Lines().size(), 1u);
}

TEST(Logger, LineFormatAndCopies) {
  Logger l(10);
  l.Info("QUEUE", "Общая очередь: paused={}", true);
  l.Error("eSCL", "boom");
  auto lines = l.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[INFO\] \[QUEUE\] .*)")));
  EXPECT_TRUE(lines[0].ends_with("[INFO] [QUEUE] Общая очередь: paused=true"));
  EXPECT_TRUE(lines[1].ends_with("[ERR] [eSCL] boom"));
  l.Clear();
  EXPECT_EQ(lines.size(), 2u);  // the copy is the caller's
  Info(nullptr, "X", "nothing {}", 1);  // an absent log does nothing
}

TEST(Logger, ConcurrentAppendsAreAllKept) {
  // The capacity is above the 8 * 500 = 4000 lines written, so a lower count would mean a lost
  // append and not eviction.
  Logger l(10000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) l.Info("T", "{}", i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.Lines().size(), 4000u);
}
