/*
 * Covers how contexts end: by cancellation, by deadline, or not at all for the background context.
 * The tests build small parent-child chains and watch the end arrive through waits, callbacks and
 * Err().
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsAndWakesWaiters) {
  auto parent = Context::Background().WithCancel();
  // An hour cannot run out during the test, so the child can be done only through its parent.
  auto child = parent.WithTimeout(1h);
  auto grandchild = child.WithCancel();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(grandchild.WaitFor(10s));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  auto t0 = Clock::now();
  parent.Cancel();
  t.join();
  // The waiter would give up after 10s by itself; finishing within 1s shows that the cancellation
  // woke it.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrorKind::Canceled));
  // A child made from a cancelled parent is born cancelled.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  auto ctx = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  // Polls for at most 200 * 5ms = 1s, so a callback that is not delivered fails the test instead
  // of hanging it.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::Deadline));
  // A child's deadline never extends its parent's.
  auto child = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, BackgroundNeverEndsAndWaitTimesOut) {
  auto bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  auto c = bg.WithCancel();
  EXPECT_FALSE(c.WaitFor(10ms));
}

TEST(Context, UnregisteredCallbackIsNotRun) {
  auto ctx = Context::Background().WithCancel();
  int runs = 0;
  {
    // Leaving the block destroys the handle, which withdraws the callback before Cancel runs.
    auto reg = ctx.OnDone([&] { ++runs; });
  }
  ctx.Cancel();
  EXPECT_EQ(runs, 0);
  auto late = ctx.OnDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 1);
}
