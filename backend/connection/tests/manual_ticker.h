#pragma once
// Test support: a ticker driven by hand. tick() hands one tick to the polling task and returns
// once the task has dealt with it and waits for the next, so tests see each tick's effects.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "connection/ticker.h"

namespace veltrano::connection {

class ManualTicker {
 public:
  // A Ticker for the polling task that takes its ticks from this object.
  std::unique_ptr<Ticker> handle();

  // Delivers a tick at `at`; false when the polling task did not take it and come back within
  // `within`.
  bool tick(core::Clock::time_point at, core::Clock::duration within = std::chrono::seconds(10));

 private:
  class Handle;
  std::optional<core::Clock::time_point> next(const core::Context& stop);

  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::optional<core::Clock::time_point> pending_;
};

}  // namespace veltrano::connection
