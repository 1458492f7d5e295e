// Client side of the dead-server namespace tests: a connection service with the kill switch wired
// as the application object wires it (armed after Connect with the service's server address, switched
// on by the unexpected-disconnect callback, switched off before Disconnect).
//   dead_server_netns_client wireguard|shadowsocks PARAMS_JSON VPN_INTERFACE
// Prints "connected" once up, then "kill switch active SECONDS" (the system clock, seconds since the
// epoch) when the callback has switched it on. A line "disconnect" on standard input disconnects and
// ends the program, which then prints "disconnected".
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "connection/event_emitter.h"
#include "core/json_value.h"
#include "core/process_log.h"
#include "firewall/kill_switch.h"
#include "shadowsocks/service.h"
#include "wireguard/vpn_service.h"

namespace {

using namespace veltrano;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PrintingEmitter final : public connection::EventEmitter {
 public:
  void emit(const std::string& name, const nlohmann::json& args) override { say("event " + name + " " + args.dump()); }
};

template <typename Service>
int run(Service& service, const nlohmann::json& params, const std::string& vpnInterface,
        std::vector<firewall::Protocol> protocols) {
  firewall::KillSwitch killSwitch;
  service.SetOnUnexpectedDisconnect([&] {
    say("unexpected disconnect");
    if (!service.GetKillSwitchEnabled()) return say("kill switch not wanted");
    if (auto on = killSwitch.Activate(); !on) return say("kill switch failed: " + on.error().text());
    say(fmt::format("kill switch active {:.3f}", epochSeconds()));
  });
  auto connected = service.Connect(params);
  if (!connected || !service.GetKillSwitchEnabled() || service.GetServerIP().empty()) {
    say(connected ? "the parameters do not want the kill switch" : "connect failed: " + connected.error().text());
    service.Close();
    return 1;
  }
  auto port = core::integerValue(core::member(params, "serverPort"));
  if (auto armed = killSwitch.SetAllowedTransports(
          {{service.GetServerIP(), port ? static_cast<int>(*port) : 0, std::move(protocols)}});
      !armed) {
    say("kill switch not armed: " + armed.error().text());
    service.Close();
    return 1;
  }
  killSwitch.SetVPNInterface(vpnInterface);
  killSwitch.SetEnabled(true);
  say("connected");
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "disconnect") continue;
    if (killSwitch.IsActive()) {
      if (auto off = killSwitch.Deactivate(); !off) say("kill switch deactivation failed: " + off.error().text());
    }
    (void)service.Disconnect();
    service.Close();
    say("disconnected");
    return 0;
  }
  service.Close();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dead_server_netns_client wireguard|shadowsocks PARAMS_JSON VPN_INTERFACE\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test script that started it
  core::plog::setLevel(core::plog::Level::info);
  std::ifstream in(argv[2]);
  const nlohmann::json params = nlohmann::json::parse(in, nullptr, false);
  const std::string protocol = argv[1];
  auto events = std::make_shared<PrintingEmitter>();
  if (protocol == "wireguard") {
    wireguard::VPNService service(events);
    return run(service, params, argv[3], {firewall::Protocol::udp});
  }
  if (protocol == "shadowsocks") {
    auto service = shadowsocks::ShadowsocksService::create(events);
    return run(*service, params, argv[3], {firewall::Protocol::tcp, firewall::Protocol::udp});
  }
  std::fprintf(stderr, "unknown protocol %s\n", argv[1]);
  return 2;
}
