/*
 * Tests for Channel covering four behaviours: FIFO order and the capacity limit, a receive that
 * ends on its deadline or on context cancellation, an already-ended context that leaves queued
 * values where they are, and a blocked sender that resumes once a receive frees room.
 */
#include "core/channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, KeepsOrderAndRespectsCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  // trySend passes time_point::min(), a deadline that has already passed, so with both slots full
  // it fails at once instead of waiting.
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_FALSE(ch.sendUntil(3, Clock::now() + 20ms));
  EXPECT_EQ(ch.tryReceive(), 1);
  // Value 3 was never queued, so after 1 the next value is 2.
  EXPECT_EQ(ch.receiveUntil(Clock::now() + 1s), 2);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(ChannelTest, ReceiveEndsOnDeadlineOrContext) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.receiveUntil(Clock::now() + 20ms), std::nullopt);

  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  // The 60s deadline would outlast the test, so only the cancel after 20ms can end this wait fast
  // enough to pass the 30s bound checked next.
  EXPECT_EQ(ch.receiveUntil(ctx, Clock::now() + 60s), std::nullopt);
  EXPECT_LT(Clock::now() - start, 30s);
  canceller.join();
}

TEST(ChannelTest, EndedContextTakesNothing) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.trySend(1));
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  EXPECT_EQ(ch.receiveUntil(ctx, Clock::now() + 60s), std::nullopt);
  // The value stays queued because receiveUntil checks done() before taking anything.
  EXPECT_EQ(ch.size(), 1u);
}

TEST(ChannelTest, BlockedSenderProceedsWhenRoomFrees) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.trySend(1));
  std::thread sender([&] { EXPECT_TRUE(ch.sendUntil(2, Clock::now() + 60s)); });
  EXPECT_EQ(ch.receiveUntil(Clock::now() + 60s), 1);
  EXPECT_EQ(ch.receiveUntil(Clock::now() + 60s), 2);
  sender.join();
}

}  // namespace
}  // namespace veltrano::core
