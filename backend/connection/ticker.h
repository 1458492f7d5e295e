#pragma once
// Periodic ticks for polling tasks. The interface lets tests drive time by hand.

#include <memory>
#include <optional>

#include "core/context.h"

namespace veltrano::connection {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick and returns its time; nothing once `stop` has ended.
  virtual std::optional<core::Clock::time_point> next(const core::Context& stop) = 0;
};

// A ticker on the steady clock. The first tick comes one period after creation; a receiver
// that falls behind gets the next tick on the period grid, missed ticks are dropped.
std::unique_ptr<Ticker> makeSteadyTicker(core::Clock::duration period);

}  // namespace veltrano::connection
