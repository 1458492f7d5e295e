/*
 * Tests for Context covering six behaviours: background ignoring cancel, cancellation flowing down
 * to descendants but not up, deriving from an ended parent, deadline expiry waking a waiter with
 * the right error, inheritance of the earlier deadline, and the onDone callback rules.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  // The 1h timeout never fires during the test, so the grandchild's state comes only from the
  // cancel reaching it through child.
  Context grandchild = Context::withTimeout(child, 1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.err()->is(kCanceled));
}

TEST(ContextTest, DerivedFromEndedParentIsEnded) {
  Context parent = Context::withCancel(Context::background());
  parent.cancel();
  EXPECT_TRUE(Context::withCancel(parent).done());
  // The result is kCanceled rather than a deadline error because derive ends the child with the
  // parent's reason before it looks at the 1h deadline.
  EXPECT_TRUE(Context::withTimeout(parent, 1h).err()->is(kCanceled));
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  auto start = Clock::now();
  Context ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(kDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::withTimeout(Context::background(), 1s);
  Context child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // 1s is earlier than 1h, so the child holds exactly the parent's deadline.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterRegistrationDropped) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<int> kept{0}, dropped{0};
  auto keep = ctx.onDone([&] { ++kept; });
  { auto drop = ctx.onDone([&] { ++dropped; }); }
  std::thread t([&] { ctx.cancel(); });
  t.join();
  // The second cancel finds the context ended and runs nothing, so kept stays 1.
  ctx.cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  int late = 0;
  // On an ended context fn runs at once on this thread, so late is 1 with no synchronisation.
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace veltrano::core
