#pragma once
// The routes a tunnel adds on Linux, as `ip` argument lists. Every route carries our route
// protocol number kRouteProtocol, so the routes of a killed client can be found again (and only
// ours are). A default route becomes two halves that win over the system's default route without
// replacing it.

#include <string>
#include <vector>

#include "core/error.h"
#include "network/commands.h"

namespace veltrano::network {

inline constexpr const char* kRouteProtocol = "86";

struct Gateway {
  std::string address;  // as the system shows it; empty for a device route
  std::string device;   // the interface of the default route; empty when not known
};

// Whether an address or prefix, written as text, is an IPv6 one.
bool isIPv6(const std::string& text);

// A route into the tunnel device: the destination as the tunnel's configuration writes it.
struct RouteEntry {
  std::string prefix;
  bool isIPv6 = false;
};

RouteEntry routeEntry(const std::string& prefix);
bool isDefaultRoute(const RouteEntry& route);

// A tunnel that takes the IPv4 default route but carries no IPv6 of its own: no IPv6 default among
// its routes, or no IPv6 address on its device (`address`) to send IPv6 from. Its IPv6 is then
// led into the device and rejected there, never left to go beside the tunnel.
bool holdsBackIPv6(const std::vector<std::string>& routes, const std::string& address);

// The kernel routes of a tunnel route: 0.0.0.0/0 and ::/0 as their two halves.
std::vector<std::string> kernelPrefixes(const RouteEntry& route);

// The first default route of `ip -4|-6 route show default`.
core::Result<Gateway> parseDefaultGateway(const std::string& output);

Args defaultRouteShowArgs(bool ipv6);
Args serverRouteAddArgs(const std::string& server, const Gateway& gateway);
Args serverRouteDeleteArgs(const std::string& server);
std::vector<Args> routeAddArgs(const std::string& device, const RouteEntry& route);
std::vector<Args> routeDeleteArgs(const std::string& device, const RouteEntry& route);
// Every route of ours in both families, whoever's device it names.
std::vector<Args> routeFlushArgs();

}  // namespace veltrano::network
