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
  // Called each time the server of the running tunnel stops answering; nullptr for none. Once this
  // returns, the callback it replaced is no longer running.
  void SetOnServerUnresponsive(std::function<void()> callback);

 private:
  void stopExistingTunnel();
  void serverStoppedAnswering();

  std::function<TunnelSystem()> system_;
  // Held for the whole of a start or a stop, so they run one after the other.
  std::mutex connectionLock_;
  mutable std::shared_mutex mu_;  // guards the four fields below
  std::shared_ptr<TunnelProcess> activeTunnel_;
  std::string tunnelName_;
  std::optional<core::Error> lastError_;
  std::chrono::system_clock::time_point lastErrorTime_{};
  std::atomic<std::int32_t> isManagerRunning_{0};
  std::mutex callbackMu_;
  std::function<void()> onServerUnresponsive_;
};

}  // namespace veltrano::shadowsocks::process
