#pragma once
// The tunnel manager: owns at most one tunnel at a time. A start stops the previous tunnel,
// validates the configuration (with a cache of results), checks that the server's host name
// resolves, runs a new tunnel on a thread of its own and waits, with a time limit, until it is up.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "connection/task_group.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "wireguard/process/config_validation.h"
#include "wireguard/process/host_resolver.h"
#include "wireguard/process/tunnel.h"

namespace veltrano::wireguard::process {

// Tunnel statuses: "running", "stopped", "error". Manager statuses: "running", "stopped".
using ProcessStatus = std::string;

// A tunnel that ran into this many runtime errors is reported as "error".
inline constexpr int32_t kHighErrorCount = 6;

struct ProcessManagerOptions {
  // Makes the tunnel of each start.
  std::function<std::shared_ptr<Tunnel>()> makeTunnel;
  std::shared_ptr<HostResolver> resolver = systemHostResolver();
  core::Clock::duration startTimeout = kTunnelStartLimit;
  core::Clock::duration resolveTimeout = kResolveTimeout;
  // Called from a running tunnel each time its server stops answering.
  std::function<void()> onServerUnresponsive;
};

class ProcessManager {
 public:
  explicit ProcessManager(ProcessManagerOptions options);
  // Closes the manager and waits until every tunnel it started has finished its clean-up.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  void StartManager();
  void StopManager();
  core::Status StartTunnelWithConfig(const std::string& tunnelName, const std::string& config);
  void StopTunnel();
  ProcessStatus GetTunnelStatus();
  ProcessStatus GetManagerStatus() const;
  core::Result<TrafficCounts> GetTunnelStats();
  // Stops the tunnel and the manager, and waits until the tunnels' clean-up has finished.
  void Close();

  std::optional<core::Error> GetLastError() const;
  int32_t GetRetryCount() const { return retryCount_.load(); }
  std::string GetTunnelName() const;

  static constexpr int32_t kMaxRetries = 2;

 private:
  void stopExistingTunnel();
  void cleanupFailedTunnel();
  core::Error handleConnectionError(core::Error err);
  void startRun(std::shared_ptr<Tunnel> tunnel, const std::string& config,
                std::shared_ptr<core::Channel<std::optional<core::Error>>> outcome);

  const ProcessManagerOptions options_;
  const core::Context ctx_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Tunnel> activeTunnel_;
  std::string tunnelName_;
  std::optional<core::Error> lastError_;
  core::Clock::time_point lastErrorTime_{};

  std::atomic<int32_t> retryCount_{0};
  std::atomic<bool> isManagerRunning_{false};
  std::mutex connectionLock_;
  ValidationCache validationCache_;

  // The threads running tunnels; declared last so that it is joined before the rest goes.
  connection::TaskGroup runs_;
};

}  // namespace veltrano::wireguard::process
