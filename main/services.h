#pragma once
// The services the application object drives, as it sees them: the two connection services, the
// kill switch and the sleep detector. Each guards its own state; every operation may be called
// from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/event_emitter.h"
#include "core/error.h"
#include "firewall/kill_switch.h"

namespace veltrano::app {

class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  // The status after connecting ("connected"), or why the connection failed.
  virtual core::Result<std::string> Connect(const nlohmann::json& params) = 0;
  virtual core::Result<std::string> Disconnect() = 0;
  // Ends the service's tasks and stops its tunnel.
  virtual void Close() = 0;
  virtual std::string GetCurrentVPNStatus() = 0;
  virtual std::string GetConnectDate() = 0;
  // {"received": bytes, "sent": bytes}
  virtual nlohmann::json GetDataCounts() = 0;
  virtual bool GetKillSwitchEnabled() = 0;
  virtual bool GetDisconnectOnSleep() = 0;
  virtual std::string GetServerIP() = 0;
  // The network interface the service's tunnel sends through; the kill switch lets it through.
  virtual std::string GetTunnelInterface() = 0;
  // Called on a task of its own when a connection drops without being asked to.
  virtual void SetOnUnexpectedDisconnect(std::function<void()> callback) = 0;
};

// firewall::KillSwitch as the application object drives it.
class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  virtual bool IsActive() = 0;
  virtual firewall::KillSwitchState GetState() = 0;
  virtual core::Status Activate() = 0;
  virtual core::Status Widen(std::vector<firewall::Transport> transports, std::string vpnInterface) = 0;
  virtual bool AdoptLeftover() = 0;
  virtual core::Status Deactivate() = 0;
  virtual core::Status SetAllowedTransports(std::vector<firewall::Transport> transports) = 0;
  virtual void SetVPNInterface(std::string name) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual core::Status Cleanup() = 0;
  // Called on a task of its own after the block may have changed where this process cannot see
  // it: in the manager service, on a drop or at another window's request. A kill switch in this
  // process changes only through these calls, so it never calls back.
  virtual void SetOnStateChange(std::function<void()> callback) { (void)callback; }
};

class SleepDetector {
 public:
  virtual ~SleepDetector() = default;
  // Called on a task of its own when the machine is about to sleep while the detector is enabled.
  virtual void SetOnSleep(std::function<void()> callback) = 0;
  virtual core::Status Start() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void Stop() = 0;
};

// How background start-up makes each service. A maker that is not set means the build has no
// such service: the bound methods then answer as they do while the service is still starting.
struct ServiceMakers {
  using ConnectionMaker = std::function<std::shared_ptr<ConnectionService>(connection::EventEmitter& events)>;
  ConnectionMaker vpnService;
  ConnectionMaker shadowsocksService;
  std::function<std::shared_ptr<SleepDetector>()> sleepDetector;
  std::function<std::shared_ptr<KillSwitch>()> killSwitch;
  // The numeric address of a server's host name, for the tunnel and the kill switch alike.
  // Without it only literal addresses can be used.
  std::function<core::Result<std::string>(const std::string& host)> resolveHost;
  // The service's API hosts (http or https addresses), which an engaged kill switch lets through.
  std::vector<std::string> apiHosts;
  // Removes what a killed run left in this network (routes, the connected guard, a resolver
  // change), unless a live client owns it.
  std::function<void()> removeNetworkLeftovers;
};

}  // namespace veltrano::app
