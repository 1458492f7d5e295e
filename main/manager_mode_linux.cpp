// The manager service: the privileged half of an installed client. It owns the tunnels, the
// network changes and the kill switch, and serves them on its socket to the windows of the users
// allowed to drive them (manager/manager_server.h); it runs without a display until SIGTERM or
// SIGINT.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "connection/status_bridge.h"
#include "core/process_log.h"
#include "logger/logger.h"
#include "manager/manager_client.h"
#include "manager/message.h"
#include "manager_methods.h"
#include "run_modes.h"
#include "service_adapters.h"

namespace veltrano::app {

namespace plog = core::plog;
using nlohmann::json;

namespace {

// The events of one service, pushed to every caller of the manager once the server exists.
class EventRelay final : public connection::EventEmitter {
 public:
  explicit EventRelay(std::string service) : service_(std::move(service)) {}
  void attach(manager::ManagerServer* server) { server_.store(server); }
  void emit(const std::string& name, const json& args) override {
    if (manager::ManagerServer* server = server_.load()) server->Broadcast(manager::eventText(name, service_, args));
  }

 private:
  const std::string service_;
  std::atomic<manager::ManagerServer*> server_{nullptr};
};

// Pushes the kill switch's state whenever it differs from the last one pushed.
class KillSwitchAnnouncer {
 public:
  KillSwitchAnnouncer(EventRelay& relay, KillSwitch& killSwitch) : relay_(relay), killSwitch_(killSwitch) {}
  void announce() {
    std::lock_guard lock(mu_);
    auto state = killSwitch_.GetState();
    if (state == last_) return;
    last_ = state;
    relay_.emit(connection::kKillSwitchStateChanged,
                json::array({{{"engaged", state.engaged}, {"reason", state.reason}}}));
  }

 private:
  EventRelay& relay_;
  KillSwitch& killSwitch_;
  std::mutex mu_;
  firewall::KillSwitchState last_;  // guarded by mu_
};

// Holds the machine's suspend (the sleep detector's delay lock lasts as long as its callback) until
// the driving window has handled the notice, disconnecting where it should, or a while has passed.
class SleepHandshake {
 public:
  static constexpr auto kAnswerWait = std::chrono::seconds(10);

  void ask(EventRelay& relay, const manager::ManagerServer& server) {
    uint64_t asked;
    {
      std::lock_guard lock(mu_);
      asked = ++asked_;
    }
    if (server.ClientCount() == 0) return;
    relay.emit(kSystemWillSleepEvent, json::array());
    std::unique_lock lock(mu_);
    if (!answered_.wait_for(lock, kAnswerWait, [&] { return answeredUpTo_ >= asked; })) {
      plog::warn("No window answered the sleep notice in time");
    }
  }
  void answer() {
    std::lock_guard lock(mu_);
    answeredUpTo_ = asked_;
    answered_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable answered_;
  uint64_t asked_ = 0;         // guarded by mu_
  uint64_t answeredUpTo_ = 0;  // guarded by mu_
};

bool isConnected(ConnectionService& service) {
  std::string status = service.GetCurrentVPNStatus();
  return status == connection::kStatusConnected || status == connection::kStatusConnecting;
}

// What a stopping service leaves: a connection that was wanted keeps the protection of its kill
// switch (an engaged block stays, an armed one engages as the tunnel goes down); otherwise the
// rules go.
void settleKillSwitch(const ManagedServices& services) {
  KillSwitch& killSwitch = *services.killSwitch;
  for (const auto& service : {services.wireguard, services.shadowsocks}) {
    if (!killSwitch.IsActive() && isConnected(*service) && service->GetKillSwitchEnabled()) {
      if (auto on = killSwitch.Activate(); !on) plog::error("Failed to activate kill switch", {{"error", on.error()}});
    }
  }
  if (killSwitch.IsActive()) {
    plog::warn("Kill switch stays engaged: a connection was wanted when the service stopped");
    return;
  }
  if (auto cleaned = killSwitch.Cleanup(); !cleaned) {
    plog::error("Failed to cleanup kill switch", {{"error", cleaned.error()}});
  }
}

int waitForTermination(const sigset_t& signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

}  // namespace

int runProcessManager() {
  // SIGTERM and SIGINT are taken by sigwait below; blocked before any thread starts, so every
  // thread inherits the mask and none is ended by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  logger::ManagerInfo("Process manager logging initialized - using unified log.bin file at: {}",
                      logger::GetGlobalLogger().logPath().string());
  ServiceMakers makers = buildServiceMakers();
  // What a killed run left in this network goes first; a block it left stays, adopted below.
  makers.removeNetworkLeftovers();

  EventRelay wireguardEvents(kWireGuardService);
  EventRelay shadowsocksEvents(kShadowsocksService);
  EventRelay killSwitchEvents(kKillSwitchService);
  EventRelay sleepEvents(kSleepService);
  ManagedServices services{makers.vpnService(wireguardEvents), makers.shadowsocksService(shadowsocksEvents),
                           makers.killSwitch(), makers.sleepDetector()};
  if (services.killSwitch->AdoptLeftover()) {
    plog::warn("Kill switch of a previous run still blocks traffic; a disconnect or a new connection lifts it");
  }
  KillSwitchAnnouncer announcer(killSwitchEvents, *services.killSwitch);
  SleepHandshake sleepHandshake;

  manager::ManagerServer server(
      {manager::managerSocketPath(), manager::serviceGroup(), manager::logindSessions()},
      managerMethods(services, {[&] { announcer.announce(); }, [&] { sleepHandshake.answer(); }}));
  for (EventRelay* relay : {&wireguardEvents, &shadowsocksEvents, &killSwitchEvents, &sleepEvents}) {
    relay->attach(&server);
  }
  // The service that owns the tunnel engages an armed kill switch on a drop itself: the window that
  // armed it may be gone, or another window may be open that did not start this connection. The
  // window is told as well and acts as it does in process (its activation finds the block in place).
  auto onDrop = [&](EventRelay& relay, ConnectionService& service) {
    if (service.GetKillSwitchEnabled()) {
      plog::warn("Unexpected disconnect, engaging the kill switch");
      if (auto on = services.killSwitch->Activate(); !on) {
        plog::error("Failed to activate kill switch", {{"error", on.error()}});
      }
      announcer.announce();
    }
    relay.emit(kUnexpectedDisconnectEvent, json::array());
  };
  services.wireguard->SetOnUnexpectedDisconnect([&] { onDrop(wireguardEvents, *services.wireguard); });
  services.shadowsocks->SetOnUnexpectedDisconnect([&] { onDrop(shadowsocksEvents, *services.shadowsocks); });
  services.sleepDetector->SetOnSleep([&] { sleepHandshake.ask(sleepEvents, server); });
  if (auto started = services.sleepDetector->Start(); !started) {
    plog::error("Failed to start sleep detector", {{"error", started.error()}});
  }
  if (auto started = server.Start(); !started) {
    plog::fatal("Manager service failed to start", {{"error", started.error()}});
  }

  int received = waitForTermination(signals);
  plog::info("Manager service stopping", {{"signal", sigabbrev_np(received)}});
  server.Stop();
  settleKillSwitch(services);
  services.sleepDetector->Stop();
  services.wireguard->Close();
  services.shadowsocks->Close();
  for (EventRelay* relay : {&wireguardEvents, &shadowsocksEvents, &killSwitchEvents, &sleepEvents}) {
    relay->attach(nullptr);
  }
  plog::info("Manager service stopped");
  return 0;
}

}  // namespace veltrano::app
