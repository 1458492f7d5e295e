#include "shadowsocks/service.h"

#include <mutex>

#include "core/process_log.h"
#include "logger/logger.h"
#include "shadowsocks/config.h"

namespace veltrano::shadowsocks {

namespace plog = core::plog;

// The texts the bridge logs for status changes and for drops it did not expect.
connection::StatusBridge::Options ShadowsocksService::defaultBridgeOptions() {
  connection::StatusBridge::Options options;
  options.statusChangedMessage = "Shadowsocks VPN status changed";
  options.unexpectedDisconnectMessage = "Unexpected Shadowsocks VPN disconnect detected";
  return options;
}

std::unique_ptr<ShadowsocksService> ShadowsocksService::create(std::shared_ptr<connection::EventEmitter> emitter,
                                                               std::shared_ptr<process::ProcessManager> manager,
                                                               connection::StatusBridge::Options bridgeOptions) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ShadowsocksService> service(
      new ShadowsocksService(std::move(emitter), std::move(manager), std::move(bridgeOptions)));
  // tun2socks' verdict is acted on at once, not after the polling task's stable reads.
  service->processManager_->SetOnServerUnresponsive([bridge = &service->bridge_] { bridge->reportDrop(); });
  // Polling begins only once the unresponsive callback is in place.
  service->bridge_.startStatusBridge();
  return service;
}

ShadowsocksService::ShadowsocksService(std::shared_ptr<connection::EventEmitter> emitter,
                                       std::shared_ptr<process::ProcessManager> manager,
                                       connection::StatusBridge::Options options)
    : processManager_(std::move(manager)),
      bridge_(std::move(emitter), [this] { return GetCurrentVPNStatus(); }, std::move(options)) {}

// Reports the error, ends on disconnected and passes the same error back, so every failed Connect
// leaves the front end with a fail event and a disconnected status.
core::Result<std::string> ShadowsocksService::failConnect(const core::Error& err) {
  bridge_.fail(err);
  bridge_.pushStatusIfChanged(connection::kStatusDisconnected);
  return std::unexpected(err);
}

core::Result<std::string> ShadowsocksService::Connect(const nlohmann::json& params) {
  std::lock_guard serial(requestMu_);
  // Kept alive until Connect returns, so the bridge's user request spans the whole call.
  auto request = bridge_.beginUserRequest();
  plog::info("ShadowsocksService.Connect() called");
  bridge_.pushStatusIfChanged(connection::kStatusConnecting);
  // Settings load before anything can fail, so the kill-switch, sleep and server getters reflect
  // these params even when Connect fails.
  settings_.load(params);

  // Only a manager not already running is started; a failed start ends the Connect.
  if (processManager_->GetManagerStatus() != "running") {
    if (auto status = processManager_->StartManager(); !status) return failConnect(status.error());
  }
  plog::info("Building Shadowsocks config from params");
  auto config = BuildFromParams(params);
  if (!config) {
    plog::error("Failed to build config", {{"error", config.error()}});
    return failConnect(config.error());
  }
  const ShadowsocksConfig& c = **config;
  // The address carries the password; it is never logged.
  const std::string proxy = fmt::format("ss://{}:{}@{}:{}", c.Method, c.Password, c.ServerAddress, c.ServerPort);
  plog::info("Shadowsocks URL built successfully");
  plog::info("Starting tun2socks tunnel");
  if (auto status = processManager_->StartTunnel(kTunnelName, proxy, c.TUNName, c.TUNIP, c.TUNMask,
                                                 c.PrimaryInterface, c.DNSServers, c.MTU);
      !status) {
    plog::error("Failed to start tunnel", {{"error", status.error()}});
    return failConnect(status.error());
  }
  {
    // Recorded only once the tunnel has started, so a failed Connect keeps the previous device.
    std::lock_guard lock(deviceMu_);
    tunDevice_ = c.TUNName;
  }
  // The connect time is set before connected is pushed, so a listener reacting to connected can
  // already read a connect date.
  bridge_.markConnected();
  plog::info("Shadowsocks connection established successfully");
  bridge_.pushStatusIfChanged(connection::kStatusConnected);
  return std::string(connection::kStatusConnected);
}

core::Result<std::string> ShadowsocksService::Disconnect() {
  std::lock_guard serial(requestMu_);
  auto request = bridge_.beginUserRequest();
  bridge_.pushStatusIfChanged(connection::kStatusDisconnecting);
  // A failed stop is reported through the bridge, yet the service still ends in disconnected.
  if (auto status = processManager_->StopTunnel(); !status) bridge_.fail(status.error());
  // Clearing the connect time makes GetConnectDate empty after a requested disconnect.
  bridge_.clearConnectedAt();
  bridge_.pushStatusIfChanged(connection::kStatusDisconnected);
  return std::string(connection::kStatusDisconnected);
}

void ShadowsocksService::Close() {
  plog::info("Closing Shadowsocks service...");
  // Unhooked first, so the manager's verdict cannot reach a bridge whose polling is stopping.
  processManager_->SetOnServerUnresponsive(nullptr);
  plog::info("Stopping status polling");
  if (bridge_.stopStatusBridge()) plog::info("Status polling stopped");
  plog::info("Closing process manager...");
  processManager_->Close();
  plog::info("Process manager closed");
  plog::info("Shadowsocks service cleanup complete");
}

std::string ShadowsocksService::GetTunnelDevice() const {
  std::lock_guard lock(deviceMu_);
  return tunDevice_;
}

std::string ShadowsocksService::GetCurrentVPNStatus() const {
  return connection::connectionStatusFor(processManager_->GetTunnelStatus());
}

std::string ShadowsocksService::GetConnectDate() const { return bridge_.connectDate(); }

process::TrafficCounters ShadowsocksService::GetDataCounts() const {
  auto counts = processManager_->GetTunnelStats();
  if (!counts) {
    logger::VpnError("Failed to get tunnel stats: {}", counts.error().text());
    // A failed read is logged and shown as zero traffic rather than as an error.
    return {{"received", 0}, {"sent", 0}};
  }
  return *counts;
}

core::Result<std::string> ShadowsocksService::GetLogs() const { return logger::GetLogs(); }

std::pair<std::string, std::optional<core::Error>> ShadowsocksService::DeleteLogs() {
  if (auto status = logger::ClearLogs(); !status) {
    logger::VpnError("Failed to clear logs: {}", status.error().text());
    return {"logs_clear_failed", status.error()};
  }
  return {"logs_deleted", std::nullopt};
}

void ShadowsocksService::SetOnUnexpectedDisconnect(std::function<void()> callback) {
  bridge_.setOnUnexpectedDisconnect(std::move(callback));
}

}  // namespace veltrano::shadowsocks
