/*
 * Implements VPNService on a process manager and a status bridge. Connect and Disconnect hold a
 * request mutex so only one runs at a time. Each pushes status words through the bridge and leaves
 * starting and stopping the tunnel to the manager. The bridge reads the service's status through a
 * callback that maps the manager's tunnel status. The manager reports an unresponsive server to
 * the bridge as a drop.
 */
#include "vpn_service.h"

#include <mutex>

#include "core/process_log.h"
#include "logger/logger.h"
#include "wireguard/config_builder.h"
#include "wireguard/process/run_tunnel_process.h"

namespace veltrano::wireguard {

namespace plog = core::plog;
using namespace connection;

namespace {

// The platform's tunnel factory is filled in only when the caller gave none, which lets tests
// inject fakes. The unresponsive hook captures the bridge by reference.
process::ProcessManagerOptions withPlatformTunnels(process::ProcessManagerOptions options, StatusBridge& bridge) {
  if (!options.makeTunnel) options.makeTunnel = process::systemProcessManagerOptions().makeTunnel;
  options.onServerUnresponsive = [&bridge] { bridge.reportDrop(); };
  return options;
}

}  // namespace

VPNService::VPNService(std::shared_ptr<EventEmitter> emitter, VPNServiceOptions options)
    : processManager_(withPlatformTunnels(std::move(options.manager), bridge_)),
      bridge_(std::move(emitter), [this] { return GetCurrentVPNStatus(); }, std::move(options.bridge)) {
  // Polling starts in the body, after every member has been constructed.
  bridge_.startStatusBridge();
}

VPNService::~VPNService() { Close(); }

core::Result<std::string> VPNService::Connect(const nlohmann::json& params) {
  std::lock_guard serial(requestMu_);
  auto request = bridge_.beginUserRequest();
  plog::info("VPNService.Connect() called");
  bridge_.pushStatusIfChanged(kStatusConnecting);
  settings_.load(params);
  // Starts the manager on first use, or whenever it is not running.
  if (processManager_.GetManagerStatus() != "running") processManager_.StartManager();

  // Each failure path reports the error through the bridge, then pushes "disconnected", and also
  // returns the error to the caller. The front end sees "connecting" followed by "disconnected",
  // with no "disconnecting".
  auto refuse = [this](const core::Error& error) -> core::Result<std::string> {
    plog::error("Failed to start tunnel", {{"error", error}});
    bridge_.fail(error);
    bridge_.pushStatusIfChanged(kStatusDisconnected);
    return std::unexpected(error);
  };

  plog::info("Building WireGuard config from params");
  auto config = BuildConfig(params);
  if (!config) return refuse(core::wrap("invalid connection parameters", config.error()));
  plog::info("Config built successfully", {{"config_size", config->size()}});
  plog::info("Starting tunnel with direct config");
  if (auto started = processManager_.StartTunnelWithConfig(kTunnelName, *config); !started) return refuse(started.error());
  // The connect date is set before "connected" goes out, so a listener that reads GetConnectDate
  // on that status finds it.
  bridge_.markConnected();
  plog::info("Connection established successfully");
  bridge_.pushStatusIfChanged(kStatusConnected);
  return kStatusConnected;
}

std::string VPNService::Disconnect() {
  std::lock_guard serial(requestMu_);
  auto request = bridge_.beginUserRequest();
  bridge_.pushStatusIfChanged(kStatusDisconnecting);
  processManager_.StopTunnel();
  // The date is cleared before "disconnected" is pushed, so GetConnectDate is empty from then on.
  bridge_.clearConnectedAt();
  bridge_.pushStatusIfChanged(kStatusDisconnected);
  return kStatusDisconnected;
}

void VPNService::Close() {
  plog::info("Closing VPN service and its tasks...");
  // The bridge's polling stops first, so it no longer reads tunnel status while the manager
  // closes.
  if (bridge_.stopStatusBridge()) plog::info("✅ Status polling stopped");
  plog::info("Closing process manager...");
  processManager_.Close();
  plog::info("✅ Process manager closed");
  plog::info("✅ VPN service cleanup complete");
}

std::string VPNService::GetCurrentVPNStatus() { return connectionStatusFor(processManager_.GetTunnelStatus()); }

std::string VPNService::GetConnectDate() { return bridge_.connectDate(); }

nlohmann::json VPNService::GetDataCounts() {
  auto stats = processManager_.GetTunnelStats();
  if (!stats) {
    logger::VpnError("Failed to get tunnel stats: {}", stats.error());
    // Zeros stand in for the counts whenever the manager has no stats, for example after
    // Disconnect.
    return {{"received", 0}, {"sent", 0}};
  }
  return {{"received", stats->received}, {"sent", stats->sent}};
}

core::Result<std::string> VPNService::GetLogs() { return logger::GetLogs(); }

WordResult VPNService::DeleteLogs() {
  if (auto cleared = logger::ClearLogs(); !cleared) {
    logger::VpnError("Failed to clear logs: {}", cleared.error());
    return {"logs_clear_failed", cleared.error()};
  }
  return {"logs_deleted", std::nullopt};
}

void VPNService::SetOnUnexpectedDisconnect(std::function<void()> callback) {
  bridge_.setOnUnexpectedDisconnect(std::move(callback));
}

}  // namespace veltrano::wireguard
