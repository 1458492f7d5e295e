#pragma once
// Route change notices that a test gives by hand, on its own thread, when its case wants them.

#include <memory>
#include <mutex>
#include <utility>

#include "network/route_changes.h"

namespace veltrano::network::testing {

class FakeRouteChanges {
 public:
  WatchRouteChanges watch() {
    return [state = state_](std::function<void()> changed) -> core::Result<std::unique_ptr<RouteChangeWatch>> {
      std::lock_guard lock(state->mu);
      state->changed = std::move(changed);
      return std::make_unique<Watch>(state);
    };
  }
  // A default route changed: calls what the watch was given, if it is still held.
  void notify() {
    std::function<void()> changed;
    {
      std::lock_guard lock(state_->mu);
      changed = state_->changed;
    }
    if (changed) changed();
  }
  bool watching() const {
    std::lock_guard lock(state_->mu);
    return static_cast<bool>(state_->changed);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::function<void()> changed;
  };
  class Watch final : public RouteChangeWatch {
   public:
    explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Watch() override {
      std::lock_guard lock(state_->mu);
      state_->changed = nullptr;
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrano::network::testing
