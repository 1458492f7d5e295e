#pragma once
// The system side of a tunnel: checks of the machine, routes, address, DNS and tuning. The tunnel
// decides what to change and in which order; a backend makes each change the way its platform
// does (Linux: ip, nft, resolvectl; Windows: route, netsh, powershell).

#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::wireguard::process {

struct Gateway {
  std::string address;  // as the system shows it
  std::string device;   // the interface of the default route; empty when not known
};

// A route added on the tunnel interface: the destination as written in the configuration.
struct RouteEntry {
  std::string prefix;
  bool isIPv6 = false;
};

class SystemNetwork {
 public:
  virtual ~SystemNetwork() = default;

  // Pre-flight: failures stop the connection.
  virtual core::Status validateAdministratorPrivileges() = 0;
  virtual core::Status validateTunDriver() = 0;
  virtual core::Status validateNetworkStack() = 0;
  // Pre-flight: warnings only.
  virtual void validateNoConflictingVPNs(const std::string& interfaceName) = 0;
  virtual void validateFirewallCompatibility() = 0;
  virtual void validateRoutingConflicts() = 0;
  // Fails when `ip` is in use on an interface other than the tunnel's.
  virtual core::Status validateIPAddressConflicts(const std::string& ip, const std::string& interfaceName) = 0;
  // One echo request to `host`.
  virtual core::Status ping(const std::string& host) = 0;

  // Removes what a tunnel of ours that was killed left behind; touches nothing else.
  virtual void removeLeftovers() = 0;

  virtual core::Result<Gateway> getDefaultGateway(bool ipv6) = 0;
  virtual core::Status addServerRoute(const std::string& server, const Gateway& gateway) = 0;
  virtual void removeServerRoute(const std::string& server) = 0;
  // Brings the tunnel interface up; a failure is only logged by the caller.
  virtual core::Status bringUp(const std::string& interfaceName) = 0;
  // One readiness check of the tunnel interface: true when it is up.
  virtual core::Result<bool> interfaceReady(const std::string& interfaceName) = 0;
  virtual core::Status setAddress(const std::string& interfaceName, const std::string& address) = 0;
  // Sets the servers in order; a server that cannot be set is logged and skipped.
  virtual void setDNS(const std::string& interfaceName, const std::vector<std::string>& servers) = 0;
  virtual core::Status addRoute(const std::string& interfaceName, const RouteEntry& route) = 0;
  virtual void removeRoute(const std::string& interfaceName, const RouteEntry& route) = 0;
  // Best-effort tuning for a new tunnel device, and its removal at clean-up.
  virtual void applyTuning(const std::string& interfaceName) = 0;
  virtual void removeTuning(const std::string& interfaceName) = 0;
};

}  // namespace veltrano::wireguard::process
