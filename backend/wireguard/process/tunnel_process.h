#pragma once
// One WireGuard/AmneziaWG tunnel in this process: our engine on a TUN device, plus the system
// changes made for it (host route to the server, address, DNS, routes of the allowed networks,
// MSS clamp). Everything it changes is undone by its clean-up, which runs at most once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connection/sleep_gap.h"
#include "connection/task_group.h"
#include "core/context.h"
#include "engine/crypto.h"
#include "engine/tun.h"
#include "network/route_lookup.h"
#include "network/system_network.h"
#include "platform/command_executor.h"
#include "wireguard/process/command_runner.h"
#include "wireguard/process/config_reader.h"
#include "wireguard/process/host_resolver.h"
#include "wireguard/process/peer_watch.h"
#include "wireguard/process/system_network.h"
#include "wireguard/process/tunnel.h"

namespace veltrano::engine {
class Device;
}

namespace veltrano::wireguard::process {

using network::RouteEntry;

inline constexpr const char* kInterfaceName = "veltrano";

// This platform's adapter: a Linux TUN device or a Wintun adapter, named `name`.
std::expected<std::unique_ptr<engine::TunDevice>, std::string> platformTun(const std::string& name, int mtu);

struct TunnelProcessOptions {
  std::shared_ptr<platform::CommandExecutor> executor = platform::systemCommandExecutor();
  // The platform's checks and device link backend, running its commands through the tunnel's runner.
  std::function<std::unique_ptr<SystemNetwork>(CommandRunner&)> makeNetwork;
  // The platform's routes, DNS, guard and tuning, given the tunnel runner's ways to run commands.
  std::function<std::unique_ptr<network::SystemNetwork>(network::Commands)> makeNetworkChanges;
  std::shared_ptr<HostResolver> resolver = systemHostResolver();
  // Makes the TUN device the engine runs on.
  std::function<std::expected<std::unique_ptr<engine::TunDevice>, std::string>(const std::string& name, int mtu)> makeTun =
      platformTun;
  // From the start of a run to the first completed handshake with the server, at most.
  core::Clock::duration handshakeLimit = kTunnelStartLimit - kStartUndoAllowance;
  // The way out toward the server now, for the tunnel's own marked sockets (network::pathTo).
  std::function<network::Path(const std::string& server)> pathTo = [](const std::string& server) {
    return network::pathTo(server, network::kTunnelMark);
  };
  // The clocks that tell a sleep (connection::readWakeClocks).
  std::function<connection::WakeClocks()> readWakeClocks = connection::readWakeClocks;
};

// MTU limits of the tunnel device.
int validateMTU(int mtu);

class TunnelProcess : public Tunnel {
 public:
  explicit TunnelProcess(TunnelProcessOptions options);
  ~TunnelProcess() override;

  core::Status RunWithConfigEnhanced(const std::string& config, std::function<void()> ready,
                                     std::function<void()> serverUnresponsive) override;
  core::Status RunWithConfig(const std::string& config) { return RunWithConfigEnhanced(config, nullptr, nullptr); }
  void Stop() override;
  bool IsRunning() const override { return isRunning_.load(); }
  int32_t GetErrorCount() const override { return runner_.errorCount(); }
  // Whether a peer of the tunnel stopped answering (PeerWatch).
  bool ServerUnresponsive() override { return serverUnresponsive_.load(); }
  core::Result<TrafficCounts> GetStats() override;

 private:
  core::Status initializeTunnelDeviceWithRetry(int mtu);
  core::Status initializeTunnelDevice(int mtu);
  core::Status configureDeviceEnhanced(const std::string& config);
  void initiateHandshakes(engine::Device& device);
  core::Status awaitServerHandshake(core::Clock::time_point deadline);
  std::shared_ptr<engine::Device> currentDevice() const;
  void watchPeers(const std::string& uapi);
  core::Status addServerRouteBeforeTunnelEnhanced(const std::string& serverIP);
  core::Status waitForInterfaceReady();
  core::Status configureSystemNetworkEnhanced(const std::string& config);
  void configureRoutesWithRetry(const std::string& config);
  void removeConfiguredRoutes(const std::vector<RouteEntry>& routes);
  core::Status addGuard(const std::vector<std::string>& allowed, const std::string& address,
                        const std::vector<std::string>& dns);
  void startTuning();
  // Watches the server until the tunnel is told to stop, then cleans up.
  void waitForShutdown(const std::function<void()>& serverUnresponsive);
  // One look at every peer: probes the suspect ones; true when the server has just stopped answering.
  bool watchServer();
  // How the way out toward the server changed since the last look; logs a change.
  enum class PathChange { same, gone, moved };
  PathChange lookAtServerPath();
  void cleanup();
  void registerCleanup(std::function<void()> step);

  const TunnelProcessOptions options_;
  const core::Context ctx_;
  std::string interfaceName_ = kInterfaceName;
  CommandRunner runner_;
  std::unique_ptr<SystemNetwork> network_;
  std::unique_ptr<network::SystemNetwork> networkChanges_;
  ConfigCache configCache_;

  std::atomic<bool> isRunning_{false};
  mutable std::shared_mutex mu_;
  std::shared_ptr<engine::Device> device_;
  std::string serverRouteIP_;
  std::vector<RouteEntry> configuredRoutes_;
  core::Clock::time_point deviceUpTime_{};

  // The peers of the configuration, each with its watch; set once the device is configured.
  std::mutex watchMu_;
  std::vector<std::pair<engine::Key, PeerWatch>> peerWatches_;
  std::chrono::system_clock::time_point handshakesSent_{};
  std::atomic<bool> serverUnresponsive_{false};
  connection::SleepGap sleepGap_;
  std::optional<network::Path> serverPath_;  // what the last look found

  std::once_flag shutdownOnce_;
  std::mutex cleanupMu_;
  std::vector<std::function<void()>> resourceCleanup_;

  // The tuning runs on its own task; clean-up waits for a running one and stops later ones.
  std::mutex tuningMu_;
  bool tuningClosed_ = false;
  connection::TaskGroup tasks_;
};

}  // namespace veltrano::wireguard::process
