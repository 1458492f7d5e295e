/*
 * Builds the steady-clock ticker: each next() sleeps until the due time, returns the time it woke,
 * and moves the due time past now in whole periods.
 */
#include "ticker.h"

namespace veltrano::connection {

namespace {

class SteadyTicker : public Ticker {
 public:
  explicit SteadyTicker(core::Clock::duration period) : period_(period), due_(core::Clock::now() + period) {}

  std::optional<core::Clock::time_point> next(const core::Context& stop) override {
    if (stop.waitUntil(due_)) return std::nullopt;
    auto now = core::Clock::now();
    while (due_ <= now) due_ += period_;
    return now;
  }

 private:
  const core::Clock::duration period_;
  core::Clock::time_point due_;
};

}  // namespace

std::unique_ptr<Ticker> makeSteadyTicker(core::Clock::duration period) {
  return std::make_unique<SteadyTicker>(period);
}

}  // namespace veltrano::connection
