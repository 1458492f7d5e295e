#pragma once
// What the tunnel manager needs of a tunnel: one run for the tunnel's whole life, a stop request,
// its state and its traffic counters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::wireguard::process {

// How long the tunnel manager waits for a tunnel to come up. A tunnel that cannot come up fails
// on its own before that, leaving this allowance to undo what its start changed.
inline constexpr core::Clock::duration kTunnelStartLimit = std::chrono::seconds(15);
inline constexpr core::Clock::duration kStartUndoAllowance = std::chrono::seconds(2);

struct TrafficCounts {
  uint64_t received = 0;
  uint64_t sent = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Sets the tunnel up from `config`, calls `ready` (when given) once it is fully up, and returns
  // when it has shut down again: the set-up's error, or the shutdown's result. While up, it calls
  // `serverUnresponsive` (when given) each time its server stops answering.
  virtual core::Status RunWithConfigEnhanced(const std::string& config, std::function<void()> ready,
                                             std::function<void()> serverUnresponsive) = 0;
  // Asks the tunnel to shut down; returns at once.
  virtual void Stop() = 0;
  // True from the moment the tunnel is fully up until its shutdown.
  virtual bool IsRunning() const = 0;
  virtual int32_t GetErrorCount() const = 0;
  // True while the server has stopped answering; the tunnel stays up and keeps trying it.
  virtual bool ServerUnresponsive() = 0;
  virtual core::Result<TrafficCounts> GetStats() = 0;
};

}  // namespace veltrano::wireguard::process
