#pragma once
// The Shadowsocks connection service: turns a connection parameter map into a running tun2socks
// tunnel and bridges the tunnel's state to the front end.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "connection/connection_settings.h"
#include "connection/event_emitter.h"
#include "connection/status_bridge.h"
#include "core/error.h"
#include "shadowsocks/process/process_manager.h"

namespace veltrano::shadowsocks {

inline constexpr const char* kTunnelName = "veltrano-shadowsocks";

class ShadowsocksService {
 public:
  // A service with its own tunnel manager; polling starts at once.
  static std::unique_ptr<ShadowsocksService> create(
      std::shared_ptr<connection::EventEmitter> emitter,
      std::shared_ptr<process::ProcessManager> manager = std::make_shared<process::ProcessManager>(),
      connection::StatusBridge::Options bridgeOptions = defaultBridgeOptions());
  static connection::StatusBridge::Options defaultBridgeOptions();

  core::Result<std::string> Connect(const nlohmann::json& params);
  // Always "disconnected"; a failure to stop is reported to the front end only.
  core::Result<std::string> Disconnect();
  void Close();

  std::string GetCurrentVPNStatus() const;
  std::string GetConnectDate() const;
  process::TrafficCounters GetDataCounts() const;
  core::Result<std::string> GetLogs() const;
  // "logs_deleted", or "logs_clear_failed" with the error.
  std::pair<std::string, std::optional<core::Error>> DeleteLogs();
  bool GetKillSwitchEnabled() const { return settings_.killSwitchEnabled(); }
  bool GetDisconnectOnSleep() const { return settings_.disconnectOnSleep(); }
  std::string GetServerIP() const { return settings_.serverIP(); }
  // The TUN device of the last connection made ("" before the first).
  std::string GetTunnelDevice() const;
  void SetOnUnexpectedDisconnect(std::function<void()> callback);

 private:
  ShadowsocksService(std::shared_ptr<connection::EventEmitter> emitter,
                     std::shared_ptr<process::ProcessManager> manager, connection::StatusBridge::Options options);
  core::Result<std::string> failConnect(const core::Error& err);

  const std::shared_ptr<process::ProcessManager> processManager_;
  connection::ConnectionSettings settings_;
  // Connect and Disconnect run one after the other, so a "connected" never follows the
  // "disconnected" of a Disconnect that ran meanwhile.
  std::mutex requestMu_;
  connection::StatusBridge bridge_;
  mutable std::mutex deviceMu_;
  std::string tunDevice_;  // guarded by deviceMu_
};


}  // namespace veltrano::shadowsocks
