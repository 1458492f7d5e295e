#pragma once
// Tells that the machine slept between two looks of a watch. The watches measure silence on a
// steady clock, which stops while the machine sleeps, so they cannot tell it themselves: the clock
// that counts time asleep runs ahead of the one that does not (Linux: CLOCK_BOOTTIME against
// CLOCK_MONOTONIC; the programs that read them run on Linux only).
#include <time.h>

#include <chrono>
#include <optional>
#include <utility>

#include "server_silence.h"

namespace veltrano::connection {

struct WakeClocks {
  std::chrono::nanoseconds awake;      // stops while the machine sleeps
  std::chrono::nanoseconds sinceBoot;  // runs on
};

inline WakeClocks readWakeClocks() {
  auto read = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return {read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)};
}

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
