/*
 * Checks wndProc's decisions without starting a detector thread. Each case calls wndProc directly
 * on a fresh detector, whose destructor waits for the callback tasks before the counts are read.
 * The second test shows wndProc returning while the sleep callback is still blocked.
 */
#include "sleep/sleep_detector.h"

#include <gtest/gtest.h>

#include "sleep/tests/callback_counter.h"

namespace veltrano::sleep {
namespace {

TEST(SleepDetectorDecision, WindowsPowerCodes) {
  struct Case {
    std::string label;
    bool enabled, sleepCallback, wakeCallback;
    uint32_t message;
    uintptr_t wParam;
    std::optional<intptr_t> result;
    int sleeps, wakes;
  };
  // For example, suspend while disabled: wndProc returns 1, yet no sleep callback runs; codes 7
  // and 10 get nullopt.
  const Case cases[] = {
      {"suspend while enabled", true, true, true, 0x218, 4, 1, 1, 0},
      {"suspend while disabled", false, true, true, 0x218, 4, 1, 0, 0},
      {"suspend without sleep callback", true, false, true, 0x218, 4, 1, 0, 0},
      {"automatic resume while disabled", false, true, true, 0x218, 18, 1, 0, 1},
      {"automatic resume while enabled", true, true, true, 0x218, 18, 1, 0, 1},
      {"automatic resume without wake callback", true, true, false, 0x218, 18, 1, 0, 0},
      {"resume after user input", true, true, true, 0x218, 7, std::nullopt, 0, 0},
      {"power status change", true, true, true, 0x218, 10, std::nullopt, 0, 0},
      {"other message with the suspend code", true, true, true, 0x0010, 4, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    Counter sleeps, wakes;
    std::optional<intptr_t> result;
    {
      // A fresh detector for each case keeps counts and tasks from carrying over between cases.
      SleepDetector detector;
      detector.SetEnabled(c.enabled);
      EXPECT_EQ(detector.IsEnabled(), c.enabled);
      if (c.sleepCallback) detector.SetOnSleepCallback(sleeps.callback());
      if (c.wakeCallback) detector.SetOnWakeCallback(wakes.callback());
      result = detector.wndProc(c.message, c.wParam);
    }  // waits for the callback tasks
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(sleeps.count(), c.sleeps) << c.label;
    EXPECT_EQ(wakes.count(), c.wakes) << c.label;
  }
}

TEST(SleepDetectorDecision, CallbackRunsOnItsOwnTask) {
  std::mutex gate;
  // The test thread holds this lock, so the callback blocks on its own task until held.unlock().
  std::unique_lock held(gate);
  Counter done;
  SleepDetector detector;
  detector.SetEnabled(true);
  detector.SetOnSleepCallback([&, inner = done.callback()] {
    std::lock_guard wait(gate);
    inner();
  });
  // The callback blocks on the gate; wndProc must not wait for it.
  EXPECT_EQ(detector.wndProc(kWmPowerBroadcast, kPbtApmSuspend), 1);
  // The count is still 0 because the callback cannot have passed the gate yet.
  EXPECT_EQ(done.count(), 0);
  held.unlock();
  EXPECT_TRUE(done.waitFor(1));
}

}  // namespace
}  // namespace veltrano::sleep
