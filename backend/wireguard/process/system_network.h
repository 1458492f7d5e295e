#pragma once
// The tunnel's own side of the system: checks of the machine and the tunnel device's link and
// address. Routes, DNS, the guard and tuning are network::SystemNetwork's, shared with the other
// protocol. A backend does each the way its platform does (Linux: ip; Windows: netsh, net, ping).

#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::wireguard::process {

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

  // Brings the tunnel interface up; a failure is only logged by the caller.
  virtual core::Status bringUp(const std::string& interfaceName) = 0;
  // One readiness check of the tunnel interface: true when it is up.
  virtual core::Result<bool> interfaceReady(const std::string& interfaceName) = 0;
  virtual core::Status setAddress(const std::string& interfaceName, const std::string& address) = 0;
};

}  // namespace veltrano::wireguard::process
