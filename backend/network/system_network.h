#pragma once
// What a tunnel changes in the system's networking, whichever protocol runs it: routes, DNS, the
// connected guard, the TCP tuning, and the removal of what a killed client left behind. The
// tunnel decides what and when; this makes each change the way the platform does.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "network/commands.h"
#include "network/nft_scripts.h"
#include "network/route_changes.h"
#include "network/routes.h"
#include "platform/network_namespace.h"
#include "platform/wfp.h"

namespace veltrano::network {

class SystemNetwork {
 public:
  virtual ~SystemNetwork() = default;

  // Removes routes, tables and a resolver change of ours that a killed client left in this
  // network namespace, unless a live client owns them. Runs at most once per process: every
  // change method claims the namespace first.
  virtual void removeLeftovers() = 0;

  virtual core::Result<Gateway> getDefaultGateway(bool ipv6) = 0;
  // Keeps the server reachable outside the tunnel. Linux: the rules that send the tunnel's own
  // marked traffic by the main table, so it follows whatever way out the machine has now, and the
  // rest to the tunnel's table (routes.h); `gateway` is not used. Windows: a host route through
  // `gateway`.
  virtual core::Status addServerRoute(const std::string& server, const Gateway& gateway) = 0;
  virtual void removeServerRoute(const std::string& server) = 0;
  virtual core::Status addRoute(const std::string& device, const RouteEntry& route) = 0;
  virtual void removeRoute(const std::string& device, const RouteEntry& route) = 0;
  // Fails when the servers could not be set; the reason says whether DNS was left alone.
  virtual core::Status setDNS(const std::string& device, const std::vector<std::string>& servers) = 0;
  virtual void revertDNS(const std::string& device) = 0;
  virtual core::Status addGuard(const GuardSpec& guard) = 0;
  virtual void removeGuard() = 0;
  // Best effort; failures are logged.
  virtual void applyTuning(const std::string& device) = 0;
  virtual void removeTuning() = 0;
};

struct LinuxNetworkOptions {
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path mountInfo = "/proc/self/mountinfo";
  std::filesystem::path resolvedDir = "/run/systemd/resolve";
  // Root-only: the namespace's lock file and the temporary nft scripts.
  std::filesystem::path stateDir = "/run/veltrano";
  std::function<bool()> inInitialNamespace = platform::inInitialNetworkNamespace;
};

std::unique_ptr<SystemNetwork> linuxNetwork(Commands commands, LinuxNetworkOptions options = {});

// Windows, made of command lines (route, netsh, powershell) and the connected guard's filters in
// `wfp`: portable, tested everywhere. The server's host route follows the default route by the
// notices of `watchRouteChanges` (watchDefaultRouteChanges).
std::unique_ptr<SystemNetwork> windowsNetwork(Commands commands, WatchRouteChanges watchRouteChanges,
                                              std::shared_ptr<platform::wfp::Engine> wfp);

// The gateway of the `route print` line with the fields 0.0.0.0 and 0.0.0.0 of the lowest metric
// (the first of equals), as it stands (an address or "On-link").
core::Result<std::string> parseRoutePrintGateway(const std::string& output);

}  // namespace veltrano::network
