#pragma once
// The Linux backend of the tunnel's checks and its device's link and address, made with ip.

#include <memory>

#include "wireguard/process/command_runner.h"
#include "wireguard/process/system_network.h"

namespace veltrano::wireguard::process {

// The backend runs its commands through `runner`, which must outlive it.
std::unique_ptr<SystemNetwork> makeLinuxNetwork(CommandRunner& runner);

}  // namespace veltrano::wireguard::process
