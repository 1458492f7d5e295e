#pragma once
// Notices of a change of the system's default route, for what must follow it (Windows: the
// server's host route, which otherwise stays on the gateway of the network the machine left).

#include <functional>
#include <memory>

#include "core/error.h"

namespace veltrano::network {

// Held while the notices are wanted: its destruction ends them, and waits for one under way.
class RouteChangeWatch {
 public:
  virtual ~RouteChangeWatch() = default;
};

// Calls `changed`, on a thread of the system's, after each change of a default route (added,
// removed, or another gateway or metric), until the watch it returns is destroyed.
using WatchRouteChanges =
    std::function<core::Result<std::unique_ptr<RouteChangeWatch>>(std::function<void()> changed)>;

#if defined(_WIN32)
// Windows: NotifyRouteChange2 for both address families.
core::Result<std::unique_ptr<RouteChangeWatch>> watchDefaultRouteChanges(std::function<void()> changed);
#endif

}  // namespace veltrano::network
