#include "run_tunnel_process.h"

#include <fstream>
#include <sstream>

#include "core/process_log.h"
#include "network/system_network.h"
#include "wireguard/process/linux_network.h"
#include "wireguard/process/shutdown_signals.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

TunnelProcessOptions systemTunnelOptions() {
  TunnelProcessOptions options;
  options.makeNetwork = makeLinuxNetwork;
  options.makeNetworkChanges = [](network::Commands commands) { return network::linuxNetwork(std::move(commands)); };
  return options;
}

ProcessManagerOptions systemProcessManagerOptions() {
  ProcessManagerOptions options;
  options.makeTunnel = [] { return std::make_shared<TunnelProcess>(systemTunnelOptions()); };
  return options;
}

void removeTunnelLeftovers() {
  network::linuxNetwork(network::commandsOf(platform::systemCommandExecutor()))->removeLeftovers();
}

core::Status RunTunnelProcess(const std::string& configPath) {
  std::ifstream file(configPath, std::ios::binary);
  if (!file) return core::failf("open {}: {}", configPath, core::errnoText(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return core::failf("read {}: {}", configPath, core::errnoText(errno));

  auto tunnel = std::make_shared<TunnelProcess>(systemTunnelOptions());
  ShutdownSignals signals([tunnel] {
    plog::info("Received shutdown signal");
    tunnel->Stop();
  });
  return tunnel->RunWithConfig(text.str());
}

}  // namespace veltrano::wireguard::process
