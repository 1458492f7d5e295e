#pragma once
// The headless tunnel: one tunnel from a configuration file, until SIGINT or SIGTERM.

#include <string>

#include "core/error.h"
#include "wireguard/process/process_manager.h"
#include "wireguard/process/tunnel_process.h"

namespace veltrano::wireguard::process {

// Reads the file and runs a tunnel with it until a termination signal, then cleans up. A read
// error or a failed start is returned.
core::Status RunTunnelProcess(const std::string& configPath);

// The tunnels of this platform: our engine on a TUN device with the system's network backend.
TunnelProcessOptions systemTunnelOptions();
ProcessManagerOptions systemProcessManagerOptions();

// Removes what a killed tunnel of ours left on the system (routes, nftables table).
void removeTunnelLeftovers();

}  // namespace veltrano::wireguard::process
