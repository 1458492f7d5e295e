#pragma once
// The application's entry point for WireGuard connections: turns a connection parameter map into
// a running tunnel through the tunnel manager, keeps the per-connection settings, and bridges the
// tunnel's state to the front end (VPNStatusDidChange, VPNDidFail, the unexpected-disconnect
// callback).
//
// The service keeps the EventEmitter it is given (a shared_ptr) for its whole life; the emitter
// is called from the service's threads and must not call back into the service. All methods may
// be called from any thread. Close() before destruction is optional: destruction closes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/connection_settings.h"
#include "connection/event_emitter.h"
#include "connection/status_bridge.h"
#include "core/error.h"
#include "wireguard/process/process_manager.h"

namespace veltrano::wireguard {

inline constexpr const char* kTunnelName = "veltrano";

struct VPNServiceOptions {
  process::ProcessManagerOptions manager;  // the platform's tunnels when makeTunnel is empty
  connection::StatusBridge::Options bridge;
};

// A result word with the error that came with it, if any.
struct WordResult {
  std::string word;
  std::optional<core::Error> error;
};

class VPNService {
 public:
  explicit VPNService(std::shared_ptr<connection::EventEmitter> emitter, VPNServiceOptions options = {});
  ~VPNService();
  VPNService(const VPNService&) = delete;
  VPNService& operator=(const VPNService&) = delete;

  // "connected", or the start's error (also sent as VPNDidFail, followed by "disconnected").
  core::Result<std::string> Connect(const nlohmann::json& params);
  // Always "disconnected"; a failure to stop goes out as VPNDidFail.
  std::string Disconnect();
  void Close();

  // "connected", "connecting", "disconnected", "disconnecting" or "error".
  std::string GetCurrentVPNStatus();
  // RFC 3339 in local time while connected, else empty.
  std::string GetConnectDate();
  // {"received": bytes, "sent": bytes}; zeros without a tunnel or when the counters fail.
  nlohmann::json GetDataCounts();
  core::Result<std::string> GetLogs();
  // "logs_deleted", or "logs_clear_failed" with the error.
  WordResult DeleteLogs();

  bool GetKillSwitchEnabled() const { return settings_.killSwitchEnabled(); }
  bool GetDisconnectOnSleep() const { return settings_.disconnectOnSleep(); }
  std::string GetServerIP() const { return settings_.serverIP(); }
  // The tunnel's network interface.
  std::string GetTunnelDevice() const { return kTunnelName; }
  // Called on a thread of its own when a connection drops by itself.
  void SetOnUnexpectedDisconnect(std::function<void()> callback);

 private:
  process::ProcessManager processManager_;
  connection::ConnectionSettings settings_;
  // Connect and Disconnect run one after the other, so a "connected" never follows the
  // "disconnected" of a Disconnect that ran meanwhile.
  std::mutex requestMu_;
  connection::StatusBridge bridge_;
};

}  // namespace veltrano::wireguard
