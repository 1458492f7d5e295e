#pragma once
// Waiting on a condition variable until a steady-clock deadline.

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace veltrano::core {

// Waits on `cv` until `ready()` holds or `deadline` passes; returns ready(). The largest time point means no
// deadline and a past one means no wait: neither reaches the conversion from the steady to the system clock
// that some C++ libraries make for timed waits (MinGW's), where such extremes overflow and turn "for ever"
// into "at once" and "now" into "for ever".
template <typename Ready>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
               Ready ready) {
  if (deadline == Clock::time_point::max()) {
    cv.wait(lock, ready);
    return true;
  }
  if (deadline <= Clock::now()) return ready();
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace veltrano::core
