/*
 * Checks that the replay filter takes each counter once, but only while the counter is no further
 * than the window behind the newest one. It also checks that counters at or past
 * kRejectAfterMessages are refused, and that a large jump forward forgets older marks.
 */
#include "engine/replay.h"

#include <gtest/gtest.h>

namespace veltrano::engine {
namespace {

TEST(ReplayFilter, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayFilter filter;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::uint64_t w = ReplayFilter::kWindowSize;
  // With w the window: once w + 5 arrives, 5 is refused as a duplicate and 6 (w - 1 behind) is
  // taken. 4 (w + 1 behind) is refused. After the jump to 3w, 2w (exactly w behind) is taken, but
  // 2w - 1 is not.
  const Step steps[] = {
      {0, true},      {0, false},         {1, true},          {1, false},      {5, true},
      {3, true},      {3, false},         {w + 5, true},      {5, false},   {6, true},
      {4, false},     {w * 3, true},      {w * 3 - w, true},  {w * 3 - w - 1, false},
      {w * 3 + 1, true}, {kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false},
  };
  for (const auto& step : steps) EXPECT_EQ(filter.accept(step.counter), step.accepted) << step.counter;
}

TEST(ReplayFilter, WindowIsAtLeast2048Packets) {
  EXPECT_GE(ReplayFilter::kWindowSize, 2048u);
  ReplayFilter filter;
  ASSERT_TRUE(filter.accept(3000));
  // Every one of the 2048 counters just below 3000 is unseen, so each is taken on the first pass
  // and refused on the second.
  for (std::uint64_t c = 3000 - 2048; c < 3000; ++c) EXPECT_TRUE(filter.accept(c)) << c;
  for (std::uint64_t c = 3000 - 2048; c < 3000; ++c) EXPECT_FALSE(filter.accept(c)) << c;
}

// Batches and helper threads reorder more than a kernel does: the window is as wide as the other
// implementations' (8,128 counters), so that a counter this far behind is still taken once.
TEST(ReplayFilter, WindowHolds8128Counters) {
  struct Case {
    std::uint64_t behind;
    bool accepted;
  };
  // Counters up to 8128 behind the newest are taken and 8129 is the first refused; a fresh filter
  // per case keeps the cases independent.
  const Case cases[] = {{1, true}, {4032, true}, {4033, true}, {8128, true}, {8129, false}, {20000, false}};
  for (const auto& c : cases) {
    ReplayFilter filter;
    // Large enough that newest - 20000 stays non-negative.
    const std::uint64_t newest = 100'000;
    ASSERT_TRUE(filter.accept(newest));
    EXPECT_EQ(filter.accept(newest - c.behind), c.accepted) << c.behind;
  }
}

TEST(ReplayFilter, LargeJumpClearsTheWholeRing) {
  ReplayFilter filter;
  // 4480 consecutive counters mark every slot the window has seen.
  for (std::uint64_t c = 0; c < 64 * 70; ++c) ASSERT_TRUE(filter.accept(c));
  const std::uint64_t distant = 1'000'000;
  ASSERT_TRUE(filter.accept(distant));
  // The 100 counters just below the jump are all taken, so no mark from before the jump survives
  // in the ring.
  for (std::uint64_t c = distant - 100; c < distant; ++c) EXPECT_TRUE(filter.accept(c)) << c;
}

}  // namespace
}  // namespace veltrano::engine
