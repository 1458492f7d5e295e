#pragma once
// Tells that the machine slept between two looks of a watch. The watches measure silence on a
// steady clock, which stops while the machine sleeps, so they cannot tell it themselves: the clock
// that counts time asleep runs ahead of the one that does not (Linux: CLOCK_BOOTTIME against
// CLOCK_MONOTONIC; Windows: the tick count against the unbiased interrupt time).
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <chrono>
#include <optional>
#include <utility>

#include "server_silence.h"

namespace veltrano::connection {

struct WakeClocks {
  std::chrono::nanoseconds awake;      // stops while the machine sleeps
  std::chrono::nanoseconds sinceBoot;  // runs on
};

#ifdef _WIN32
inline WakeClocks readWakeClocks() {
  ULONGLONG awake = 0;  // 100 ns units
  ::QueryUnbiasedInterruptTime(&awake);
  return {std::chrono::nanoseconds(awake * 100), std::chrono::milliseconds(::GetTickCount64())};
}
#else
inline WakeClocks readWakeClocks() {
  auto read = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return {read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)};
}
#endif

class SleepGap {
 public:
  // True when the machine slept (kSleepGap or more) since the previous reading.
  bool slept(WakeClocks now) {
    const auto previous = std::exchange(last_, now);
    return previous && (now.sinceBoot - previous->sinceBoot) - (now.awake - previous->awake) >= kSleepGap;
  }

 private:
  std::optional<WakeClocks> last_;
};

}  // namespace veltrano::connection
