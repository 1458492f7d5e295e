// The tunnels of Linux: the device's link through ip, routes, DNS and guard through the Linux backend.
#include "network/system_network.h"
#include "wireguard/process/linux_network.h"
#include "wireguard/process/run_tunnel_process.h"

namespace veltrano::wireguard::process {

TunnelProcessOptions systemTunnelOptions() {
  TunnelProcessOptions options;
  options.makeNetwork = makeLinuxNetwork;
  options.makeNetworkChanges = [](network::Commands commands) { return network::linuxNetwork(std::move(commands)); };
  return options;
}

void removeTunnelLeftovers() {
  network::linuxNetwork(network::commandsOf(platform::systemCommandExecutor()))->removeLeftovers();
}

}  // namespace veltrano::wireguard::process
