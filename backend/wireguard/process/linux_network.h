#pragma once
// The Linux backend of the tunnel's system changes: ip for routes, address and link, nft for the
// MSS clamp, resolvectl for DNS. Everything it adds is marked as ours: routes carry the route
// protocol kRouteProtocol and the nftables table is kNftTable, so that leftovers of a killed
// tunnel can be found and removed without touching anything else.

#include <memory>

#include "wireguard/process/command_runner.h"
#include "wireguard/process/system_network.h"

namespace veltrano::wireguard::process {

inline constexpr const char* kRouteProtocol = "86";
inline constexpr const char* kNftTable = "veltrano_tunnel";

// The backend runs its commands through `runner`, which must outlive it.
std::unique_ptr<SystemNetwork> makeLinuxNetwork(CommandRunner& runner);

}  // namespace veltrano::wireguard::process
