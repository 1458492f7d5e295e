#include "service_adapters.h"

#include "firewall/kill_switch.h"
#include "shadowsocks/service.h"
#include "sleep/sleep_detector.h"
#include "wireguard/process/host_resolver.h"
#include "wireguard/process/run_tunnel_process.h"
#include "wireguard/vpn_service.h"

namespace veltrano::app {

namespace {

// The services keep their emitter as a shared_ptr; the application object outlives them (its
// shutdown closes them first), so they get a pointer that does not own it.
std::shared_ptr<connection::EventEmitter> borrowed(connection::EventEmitter& events) {
  return std::shared_ptr<connection::EventEmitter>(std::shared_ptr<void>(), &events);
}

// A connection service as the application object drives it. The two services differ only in
// how they are made and in the types their answers come in.
template <typename Service>
class Connection final : public ConnectionService {
 public:
  explicit Connection(std::unique_ptr<Service> service) : service_(std::move(service)) {}
  core::Result<std::string> Connect(const nlohmann::json& params) override { return service_->Connect(params); }
  core::Result<std::string> Disconnect() override { return service_->Disconnect(); }
  void Close() override { service_->Close(); }
  std::string GetCurrentVPNStatus() override { return service_->GetCurrentVPNStatus(); }
  std::string GetConnectDate() override { return service_->GetConnectDate(); }
  nlohmann::json GetDataCounts() override { return service_->GetDataCounts(); }
  bool GetKillSwitchEnabled() override { return service_->GetKillSwitchEnabled(); }
  bool GetDisconnectOnSleep() override { return service_->GetDisconnectOnSleep(); }
  std::string GetServerIP() override { return service_->GetServerIP(); }
  std::string GetTunnelInterface() override { return service_->GetTunnelDevice(); }
  void SetOnUnexpectedDisconnect(std::function<void()> callback) override {
    service_->SetOnUnexpectedDisconnect(std::move(callback));
  }

 private:
  const std::unique_ptr<Service> service_;
};

class SystemKillSwitch final : public KillSwitch {
 public:
  bool IsActive() override { return switch_.IsActive(); }
  firewall::KillSwitchState GetState() override { return switch_.GetState(); }
  core::Status Activate() override { return switch_.Activate(); }
  core::Status Widen(std::vector<firewall::Transport> transports, std::string vpnInterface) override {
    return switch_.Widen(std::move(transports), std::move(vpnInterface));
  }
  bool AdoptLeftover() override { return switch_.AdoptLeftover(); }
  core::Status Deactivate() override { return switch_.Deactivate(); }
  core::Status SetAllowedTransports(std::vector<firewall::Transport> transports) override {
    return switch_.SetAllowedTransports(std::move(transports));
  }
  void SetVPNInterface(std::string name) override { switch_.SetVPNInterface(std::move(name)); }
  void SetEnabled(bool enabled) override { switch_.SetEnabled(enabled); }
  core::Status Cleanup() override { return switch_.Cleanup(); }

 private:
  firewall::KillSwitch switch_;
};

class SystemSleepDetector final : public SleepDetector {
 public:
  void SetOnSleep(std::function<void()> callback) override { detector_.SetOnSleepCallback(std::move(callback)); }
  // The detector runs without detection when the system gives no power notices; it logs that itself.
  core::Status Start() override {
    detector_.Start();
    return {};
  }
  void SetEnabled(bool enabled) override { detector_.SetEnabled(enabled); }
  void Stop() override { detector_.Stop(); }

 private:
  sleep::SleepDetector detector_;
};

}  // namespace

ServiceMakers buildServiceMakers() {
  ServiceMakers makers;
  makers.vpnService = [](connection::EventEmitter& events) {
    return std::make_shared<Connection<wireguard::VPNService>>(
        std::make_unique<wireguard::VPNService>(borrowed(events)));
  };
  makers.shadowsocksService = [](connection::EventEmitter& events) {
    return std::make_shared<Connection<shadowsocks::ShadowsocksService>>(
        shadowsocks::ShadowsocksService::create(borrowed(events)));
  };
  makers.killSwitch = [] { return std::make_shared<SystemKillSwitch>(); };
  makers.sleepDetector = [] { return std::make_shared<SystemSleepDetector>(); };
  makers.removeNetworkLeftovers = wireguard::process::removeTunnelLeftovers;
  makers.resolveHost = [resolver = wireguard::process::systemHostResolver()](const std::string& host) {
    return wireguard::process::resolveHost(core::Context::background(), resolver, host);
  };
  // The page's API hosts, from the same build settings (cmake/service_hosts.cmake).
  makers.apiHosts = {VELTRANO_API_URL_PRIMARY, VELTRANO_API_URL_ALTERNATE};
  return makers;
}

}  // namespace veltrano::app
