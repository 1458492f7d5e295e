#pragma once
// The routes and rules a tunnel adds on Linux, as `ip` argument lists. Every route and rule
// carries our route protocol number kRouteProtocol, so those of a killed client can be found again
// (and only ours are). A default route becomes two halves that win over the system's default route without
// replacing it.
//
// The tunnel's routes live in a table of their own, kTunnelTable, which a rule puts before the
// main table for every packet but the tunnel's own: the tunnel's sockets carry kTunnelMark, and
// marked packets follow the main table, so they leave by whatever default route the machine has
// now, a change of network included, and never loop into the tunnel. No host route pins the
// server to the gateway seen at connect. A rule before it keeps the main table's more specific
// routes (the local network) for everyone, as they were with the tunnel's halves in the main table.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "network/commands.h"

namespace veltrano::network {

inline constexpr const char* kRouteProtocol = "86";
inline constexpr std::uint32_t kTunnelMark = 0x7674;
inline constexpr const char* kTunnelTable = "30324";
// Before the main table's own rule (32766), after the local table's (0).
inline constexpr const char* kLocalRoutesRulePriority = "30322";
inline constexpr const char* kTunnelRulePriority = "30323";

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
// The two rules of both families that lead into kTunnelTable, and their removal.
std::vector<Args> tunnelRuleAddArgs();
std::vector<Args> tunnelRuleDeleteArgs();
std::vector<Args> routeAddArgs(const std::string& device, const RouteEntry& route);
std::vector<Args> routeDeleteArgs(const std::string& device, const RouteEntry& route);
// Every route of ours in both families, whoever's device it names: in kTunnelTable, and in the
// main table, where earlier versions put them.
std::vector<Args> routeFlushArgs();

}  // namespace veltrano::network
