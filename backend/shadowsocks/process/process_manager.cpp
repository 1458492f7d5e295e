/*
 * Holds at most one tun2socks tunnel and reports its status, counters, name and last start error.
 * Each start or stop holds connectionLock_ for its whole run, so they run one at a time. mu_
 * guards the tunnel, its name and the last error. Readers copy the tunnel pointer under mu_ and
 * can work with it after the lock is released. The unresponsive-server callback has its own mutex,
 * so it never waits on the tunnel locks. The manager flag only gates StopManager's stop and the
 * reported manager status.
 */
#include "shadowsocks/process/process_manager.h"

#include <mutex>
#include <thread>

#include "core/process_log.h"

namespace veltrano::shadowsocks::process {

namespace plog = core::plog;

ProcessManager::ProcessManager(std::function<TunnelSystem()> system) : system_(std::move(system)) {}

core::Status ProcessManager::StartManager() {
  // Calling this again while the flag is already 1 does nothing and still succeeds.
  if (isManagerRunning_.load() != 1) {
    plog::info("Initializing Shadowsocks/tun2socks process manager");
    isManagerRunning_.store(1);
    plog::info("Process manager initialized successfully");
  }
  return {};
}

core::Status ProcessManager::StopManager() {
  if (isManagerRunning_.load() == 1) {
    plog::info("Stopping process manager");
    StopTunnel();
    isManagerRunning_.store(0);
    plog::info("Process manager stopped");
  }
  return {};
}

core::Status ProcessManager::StartTunnel(const std::string& tunnelName, const std::string& proxyAddress,
                                         const std::string& tunName, const std::string& tunIP,
                                         const std::string& tunMask, const std::string& primaryInterface,
                                         const std::vector<std::string>& dnsServers, int mtu) {
  std::lock_guard connection(connectionLock_);
  // mu_ stays held exclusively for the whole start, including stopping the old tunnel and its 1 s
  // pause, so status readers wait until the start ends.
  std::unique_lock lock(mu_);
  plog::info("Starting tun2socks tunnel process", {{"tunnel", tunnelName}, {"tun_device", tunName}, {"tun_ip", tunIP}});
  stopExistingTunnel();
  auto tunnel = TunnelProcess::NewTunnelProcess(proxyAddress, tunName, tunIP, tunMask, mtu, primaryInterface,
                                                dnsServers, system_());
  // The tunnel reports through serverStoppedAnswering, so a callback set later still reaches it.
  tunnel->SetOnServerUnresponsive([this] { serverStoppedAnswering(); });
  // On failure the old tunnel is already gone and activeTunnel_ stays empty. The error and its
  // time are kept for GetLastError.
  if (auto status = tunnel->Start(); !status) {
    lastError_ = status.error();
    lastErrorTime_ = std::chrono::system_clock::now();
    return core::failWrap("failed to start tunnel", status.error());
  }
  activeTunnel_ = std::move(tunnel);
  tunnelName_ = tunnelName;
  plog::info("Tunnel process started successfully", {{"tunnel", tunnelName}});
  return {};
}

void ProcessManager::SetOnServerUnresponsive(std::function<void()> callback) {
  std::lock_guard lock(callbackMu_);
  onServerUnresponsive_ = std::move(callback);
}

// Runs the callback under its lock, so that replacing it waits for a run in progress.
void ProcessManager::serverStoppedAnswering() {
  std::lock_guard lock(callbackMu_);
  if (onServerUnresponsive_) onServerUnresponsive_();
}

void ProcessManager::stopExistingTunnel() {
  if (!activeTunnel_) return;
  plog::info("Stopping existing tunnel");
  activeTunnel_->Stop();
  activeTunnel_.reset();
  // The 1 s pause runs while both locks are held, after the old tunnel has stopped and before the
  // new one is created.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

core::Status ProcessManager::StopTunnel() {
  // After a start that runs, and before the next one: a stopping tunnel never overlaps a new one.
  std::lock_guard connection(connectionLock_);
  std::shared_ptr<TunnelProcess> tunnel;
  {
    std::unique_lock lock(mu_);
    // Moving the tunnel out under mu_ and calling Stop after the lock is released keeps status
    // readers from waiting on the stop.
    tunnel = std::move(activeTunnel_);
    tunnelName_.clear();
  }
  if (!tunnel) return {};
  plog::info("Stopping tun2socks tunnel");
  tunnel->Stop();
  plog::info("Tunnel stopped successfully");
  return {};
}

ProcessStatus ProcessManager::GetTunnelStatus() const {
  std::shared_lock lock(mu_);
  if (!activeTunnel_) return "stopped";
  if (!activeTunnel_->IsRunning() || activeTunnel_->ServerUnresponsive()) return "error";
  const std::int32_t errors = activeTunnel_->GetErrorCount();
  // Fewer than 6 errors counts as running. For example, 5 gives "running", while 6 logs a warning
  // and gives "error".
  if (errors < 6) return "running";
  plog::warn("Tunnel has high error count", {{"error_count", errors}});
  return "error";
}

ProcessStatus ProcessManager::GetManagerStatus() const { return isManagerRunning_.load() == 1 ? "running" : "stopped"; }

core::Result<TrafficCounters> ProcessManager::GetTunnelStats() const {
  std::shared_ptr<TunnelProcess> tunnel;
  {
    std::shared_lock lock(mu_);
    // The copied shared_ptr keeps the tunnel alive while GetStats runs outside the lock, even if
    // StopTunnel runs at the same time.
    tunnel = activeTunnel_;
  }
  // With no tunnel, both counters are zero and the call succeeds.
  if (!tunnel) return TrafficCounters{{"received", 0}, {"sent", 0}};
  return tunnel->GetStats();
}

std::pair<std::optional<core::Error>, std::chrono::system_clock::time_point> ProcessManager::GetLastError() const {
  std::shared_lock lock(mu_);
  return {lastError_, lastErrorTime_};
}

std::string ProcessManager::GetTunnelName() const {
  std::shared_lock lock(mu_);
  return tunnelName_;
}

void ProcessManager::Close() {
  plog::info("Closing Shadowsocks process manager...");
  StopTunnel();
  // The tunnel is already stopped here, so the StopTunnel call inside StopManager finds nothing to
  // stop.
  StopManager();
  plog::info("Shadowsocks process manager closed");
}

}  // namespace veltrano::shadowsocks::process
