/*
 * Feeds SleepGap sequences of clock readings and checks each verdict. Every case starts from a
 * fresh SleepGap, so its first look never reports a sleep.
 */
#include "connection/sleep_gap.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::connection {
namespace {

using namespace std::chrono_literals;

TEST(SleepGap, TellsASleepByTheClockThatRanOnWhileTheOtherStopped) {
  struct Look {
    std::chrono::milliseconds awake;
    std::chrono::milliseconds sinceBoot;
    bool slept;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  // In the limit case, the second look's sinceBoot runs kSleepGap minus 1 ms ahead of awake, which
  // is false. The third look adds 500 ms to awake and 500 ms plus kSleepGap to sinceBoot, a gap of
  // exactly kSleepGap, which is true.
  const Case cases[] = {
      {"the first look has nothing to compare with", {{10s, 3600s, false}}},
      {"ticks on time and late ticks: both clocks ran alike",
       {{10s, 100s, false}, {10500ms, 100500ms, false}, {15s, 105s, false}, {15500ms, 105600ms, false}}},
      {"a suspend of a minute between two ticks, then ticks again",
       {{10s, 100s, false}, {10500ms, 160500ms, true}, {11s, 161s, false}}},
      {"a gap just below the limit is no sleep, at the limit it is",
       {{10s, 100s, false}, {10500ms, 100500ms + kSleepGap - 1ms, false}, {11s, 101s + 2 * kSleepGap - 1ms, true}}},
  };
  for (const auto& c : cases) {
    SleepGap gap;
    for (const auto& look : c.looks) {
      EXPECT_EQ(gap.slept({look.awake, look.sinceBoot}), look.slept) << c.name << " at " << look.awake.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace veltrano::connection
