#include "single_instance.h"

#include <chrono>
#include <thread>

#include "core/process_log.h"

namespace veltrano::shell {

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& key,
                                                                     const std::vector<std::string>& args,
                                                                     std::function<void()> onSecondLaunch) {
  using namespace std::chrono_literals;
  // The holder may be starting or ending, not listening yet or gone: try a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::unique_ptr<SingleInstance> made;
    auto tried = tryKey(key, args, onSecondLaunch, &made);
    if (!tried) return std::unexpected(tried.error());
    switch (*tried) {
      case Holder::taken: return made;
      case Holder::handedOver: return std::unique_ptr<SingleInstance>();
      case Holder::foreign:
        // Another user's process cannot keep this one from starting; it just starts without the lock.
        core::plog::warn("Single-instance lock held by another user; starting without it");
        return std::unique_ptr<SingleInstance>(new SingleInstance(nullptr, std::move(onSecondLaunch)));
      case Holder::absent: break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return core::fail("single-instance lock: held, but its holder does not answer");
}

SingleInstance::SingleInstance(HoldPtr hold, std::function<void()> onSecondLaunch)
    : hold_(std::move(hold)), onSecondLaunch_(std::move(onSecondLaunch)) {
  if (hold_) listener_ = std::thread([this] { serve(); });
}

}  // namespace veltrano::shell
