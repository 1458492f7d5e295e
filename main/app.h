#pragma once
// The application object of desktop mode: the shell calls its lifecycle hooks, the page calls its
// bound methods, and the services report through it to the page.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application.h"
#include "connection/event_emitter.h"
#include "core/context.h"
#include "core/error.h"
#include "services.h"
#include "tasks.h"

namespace veltrano::app {

struct ProtocolFlow;  // the texts and service of one protocol's connection flow

class App final : public shell::Application, public connection::EventEmitter {
 public:
  explicit App(ServiceMakers makers);
  ~App() override;

  // Lifecycle hooks.
  void startup(shell::Host& host) override;
  void domReady() override;
  bool beforeClose() override;
  void shutdown() override;
  void secondInstance() override;
  void showWindow();

  // Events from the services to the page; dropped before startup.
  void emit(const std::string& name, const nlohmann::json& args) override;

  // Connection flow.
  core::Result<std::string> InitializeWireGuard(const nlohmann::json& params);
  core::Result<std::string> ConnectVPN();
  core::Result<std::string> DisconnectVPN();
  core::Result<std::string> InitializeShadowsocks(const nlohmann::json& params);
  core::Result<std::string> ConnectShadowsocks();
  core::Result<std::string> DisconnectShadowsocks();
  std::string GetActiveProtocol();

  // Status of each protocol: the service's answers, or "disconnected", "" and zero counters while
  // the service does not exist.
  std::string GetCurrentVPNStatus();
  std::string GetConnectDate();
  nlohmann::json GetDataCounts();
  std::string GetShadowsocksStatus();
  std::string GetShadowsocksConnectDate();
  nlohmann::json GetShadowsocksDataCounts();

  // The unified log: cleared whether or not the VPN service exists.
  core::Result<std::string> DeleteLogs();

  // {"engaged": bool, "reason": "unexpected_disconnect" | "left_from_previous_run" | ""}; each
  // change is also sent as the event KillSwitchStateChanged.
  nlohmann::json GetKillSwitchState();

  // Callbacks of the sleep detector and the connection services. `connection` is the number
  // beginConnection gave the connection whose service reports the drop.
  void handleSystemSleep();
  void handleUnexpectedDisconnect(uint64_t connection);

  // Blocks until the store's start-up task has finished, opened or not. Every use of the store
  // from the page waits for it, so that a read while the store is still opening is not taken for
  // a missing value and a write is not lost.
  void waitForStore() const;

  // Block until background start-up, or the deferred tasks after the page loaded, have finished.
  void waitForStartup() const;
  void waitForDeferred() const;

 private:
  void performBackgroundStartup(core::Clock::time_point started);
  void deferredInit(const core::Context& ctx);
  void placeWindow(const core::Context& ctx);
  void recoverTunnel(const core::Context& ctx);
  void preloadDevice(const core::Context& ctx);

  core::Result<std::string> initialize(const ProtocolFlow& flow, const nlohmann::json& params);
  core::Result<std::string> connect(const ProtocolFlow& flow);
  core::Result<std::string> disconnect(const ProtocolFlow& flow);
  core::Result<std::optional<firewall::Transport>> serverTransport(const ProtocolFlow& flow, nlohmann::json& params);
  std::vector<firewall::Transport> apiTransports();
  core::Status keepBlockWhileConnecting(const firewall::Transport& server, ConnectionService& service);
  void armKillSwitch(const ProtocolFlow& flow, ConnectionService& service, const firewall::Transport& server);
  void deactivateKillSwitch(std::string_view note);
  void adoptLeftoverBlock(KillSwitch& killSwitch);
  void publishKillSwitchState();
  // Starts a new connection generation: a drop reported for an earlier one changes nothing.
  uint64_t beginConnection();
  const ProtocolFlow* activeFlow();
  std::shared_ptr<ConnectionService> serviceFor(const ProtocolFlow& flow) const;

  // Stores `object` in `field` unless shutdown has begun; false when the caller must dispose of it.
  template <typename T>
  bool adopt(std::shared_ptr<T>& field, std::shared_ptr<T> object);
  template <typename T>
  std::shared_ptr<T> get(const std::shared_ptr<T>& field) const;
  template <typename T>
  std::shared_ptr<T> take(std::shared_ptr<T>& field);
  std::string tunnelName() const;
  void setTunnelName(std::string name);
  std::string activeProtocolValue() const;
  void setActiveProtocol(std::string protocol);

  const ServiceMakers makers_;
  std::atomic<shell::Host*> host_{nullptr};  // the application context; set by startup
  Tasks tasks_;
  const core::Context startupDone_ = core::Context::withCancel(core::Context::background());
  const core::Context deferredDone_ = core::Context::withCancel(core::Context::background());
  // Ends when the start-up task of the store has finished, opened or not.
  const core::Context storeSettled_ = core::Context::withCancel(core::Context::background());

  mutable std::mutex mu_;
  std::shared_ptr<ConnectionService> vpnService_;          // guarded by mu_
  std::shared_ptr<ConnectionService> shadowsocksService_;  // guarded by mu_
  std::string tunnelName_;                                 // guarded by mu_
  std::string activeProtocol_;                             // guarded by mu_
  std::optional<core::Context> deferredCtx_;               // guarded by mu_
  std::shared_ptr<SleepDetector> sleepDetector_;           // guarded by mu_
  std::shared_ptr<KillSwitch> killSwitch_;                 // guarded by mu_
  bool shuttingDown_ = false;                              // guarded by mu_

  // Orders the kill switch's decisions: a drop is acted on only if no connect, disconnect or
  // sleep has begun since the connection that dropped was started.
  std::mutex guardMu_;
  uint64_t connectionGeneration_ = 0;  // guarded by guardMu_
  uint64_t droppedConnection_ = 0;     // the last connection reported dropped; guarded by guardMu_
  std::mutex publishMu_;
  firewall::KillSwitchState lastPublished_;  // guarded by publishMu_
};

template <typename T>
bool App::adopt(std::shared_ptr<T>& field, std::shared_ptr<T> object) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return false;
  field = std::move(object);
  return true;
}

template <typename T>
std::shared_ptr<T> App::get(const std::shared_ptr<T>& field) const {
  std::lock_guard lock(mu_);
  return field;
}

template <typename T>
std::shared_ptr<T> App::take(std::shared_ptr<T>& field) {
  std::lock_guard lock(mu_);
  return std::exchange(field, nullptr);
}

}  // namespace veltrano::app
