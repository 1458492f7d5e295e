/*
 * Hands ticks from the test thread to the polling task one at a time. next() marks itself waiting
 * and sleeps until a tick is pending or the stop context ends. tick() posts a tick, then waits
 * until next() has taken it and is waiting again.
 */
#include "manual_ticker.h"

namespace veltrano::connection {

class ManualTicker::Handle : public Ticker {
 public:
  explicit Handle(ManualTicker* owner) : owner_(owner) {}
  std::optional<core::Clock::time_point> next(const core::Context& stop) override { return owner_->next(stop); }

 private:
  ManualTicker* owner_;
};

std::unique_ptr<Ticker> ManualTicker::handle() { return std::make_unique<Handle>(this); }

std::optional<core::Clock::time_point> ManualTicker::next(const core::Context& stop) {
  // Taking and dropping the lock before notifying keeps the stop signal from landing between the
  // waiter's check and its sleep.
  auto wake = stop.onDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.has_value() || stop.done(); });
  waiting_ = false;
  if (stop.done()) return std::nullopt;
  auto at = *pending_;
  pending_.reset();
  cv_.notify_all();
  return at;
}

bool ManualTicker::tick(core::Clock::time_point at, core::Clock::duration within) {
  auto deadline = core::Clock::now() + within;
  std::unique_lock lock(mu_);
  // Both waits share one deadline, so tick() gives false within `within` whether the task never
  // arrived or never came back for the next tick.
  if (!cv_.wait_until(lock, deadline, [&] { return waiting_ && !pending_; })) return false;
  pending_ = at;
  cv_.notify_all();
  return cv_.wait_until(lock, deadline, [&] { return waiting_ && !pending_; });
}

}  // namespace veltrano::connection
