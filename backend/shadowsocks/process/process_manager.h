#pragma once
// The Shadowsocks tunnel manager: at most one active tun2socks tunnel, its status and counters.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "shadowsocks/process/tunnel_process.h"

namespace veltrano::shadowsocks::process {

class ProcessManager {
 public:
  // `system` is what every tunnel of this manager takes from the system.
  explicit ProcessManager(std::function<TunnelSystem()> system = systemTunnelSystem);

  core::Status StartManager();
  core::Status StopManager();
  core::Status StartTunnel(const std::string& tunnelName, const std::string& proxyAddress,
                           const std::string& tunName, const std::string& tunIP, const std::string& tunMask,
                           const std::string& primaryInterface, const std::vector<std::string>& dnsServers, int mtu);
  core::Status StopTunnel();
  ProcessStatus GetTunnelStatus() const;
  ProcessStatus GetManagerStatus() const;
  core::Result<TrafficCounters> GetTunnelStats() const;
  std::pair<std::optional<core::Error>, std::chrono::system_clock::time_point> GetLastError() const;
  std::string GetTunnelName() const;
  void Close();

 private:
  void stopExistingTunnel();

  std::function<TunnelSystem()> system_;
  // Held for the whole of a start or a stop, so they run one after the other.
  std::mutex connectionLock_;
  mutable std::shared_mutex mu_;  // guards the four fields below
  std::shared_ptr<TunnelProcess> activeTunnel_;
  std::string tunnelName_;
  std::optional<core::Error> lastError_;
  std::chrono::system_clock::time_point lastErrorTime_{};
  std::atomic<std::int32_t> isManagerRunning_{0};
};

}  // namespace veltrano::shadowsocks::process
