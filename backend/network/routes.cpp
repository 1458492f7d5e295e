/*
 * Turns the tunnel's routes and policy rules into `ip` argument lists, and parses `ip route show
 * default`. kernelPrefixes splits a default route into two /1 halves and is shared by routeAddArgs
 * and routeDeleteArgs, so a deletion names exactly the prefixes an add made. Every list tags its
 * entries with kRouteProtocol so that routeFlushArgs can find them again. tunnelRules builds both
 * the add and the delete rules from one verb, which keeps the two in step.
 */
#include "network/routes.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace veltrano::network {

namespace {

std::string familyFlag(bool ipv6) { return ipv6 ? "-6" : "-4"; }

}  // namespace

bool isIPv6(const std::string& text) { return text.find(':') != std::string::npos; }

RouteEntry routeEntry(const std::string& prefix) { return {prefix, isIPv6(prefix)}; }

bool holdsBackIPv6(const std::vector<std::string>& routes, const std::string& address) {
  auto has = [&](std::string_view prefix) { return std::ranges::find(routes, prefix) != routes.end(); };
  bool carriesIPv6 = has("::/0") && address.find(':') != std::string::npos;
  return has("0.0.0.0/0") && !carriesIPv6;
}

bool isDefaultRoute(const RouteEntry& route) { return route.prefix == "0.0.0.0/0" || route.prefix == "::/0"; }

std::vector<std::string> kernelPrefixes(const RouteEntry& route) {
  if (route.prefix == "0.0.0.0/0") return {"0.0.0.0/1", "128.0.0.0/1"};
  if (route.prefix == "::/0") return {"::/1", "8000::/1"};
  return {route.prefix};
}

core::Result<Gateway> parseDefaultGateway(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty() || f[0] != "default") continue;
    Gateway gw;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") gw.address = f[i + 1];
      if (f[i] == "dev") gw.device = f[i + 1];
    }
    // A default line naming neither a gateway nor a device is skipped, and the next line is tried.
    if (!gw.address.empty() || !gw.device.empty()) return gw;
  }
  return core::fail("no default route found");
}

Args defaultRouteShowArgs(bool ipv6) { return {"ip", familyFlag(ipv6), "route", "show", "default"}; }

namespace {

// A rule of both families, added or deleted (`verb`).
std::vector<Args> tunnelRules(const std::string& verb) {
  std::vector<Args> out;
  for (bool ipv6 : {false, true}) {
    // suppress_prefixlength 0 ignores a main-table match of length 0, so only the main table's
    // more specific routes are taken here and the default falls through to the next rule.
    out.push_back({"ip", familyFlag(ipv6), "rule", verb, "table", "main", "suppress_prefixlength", "0", "priority",
                   kLocalRoutesRulePriority, "protocol", kRouteProtocol});
    // Unmarked packets go to kTunnelTable; the tunnel's marked packets skip it and reach the main
    // table.
    out.push_back({"ip", familyFlag(ipv6), "rule", verb, "not", "fwmark", fmt::format("{:#x}", kTunnelMark), "table",
                   kTunnelTable, "priority", kTunnelRulePriority, "protocol", kRouteProtocol});
  }
  return out;
}

}  // namespace

std::vector<Args> tunnelRuleAddArgs() { return tunnelRules("add"); }
std::vector<Args> tunnelRuleDeleteArgs() { return tunnelRules("del"); }

std::vector<Args> routeAddArgs(const std::string& device, const RouteEntry& route) {
  std::vector<Args> out;
  for (const auto& prefix : kernelPrefixes(route)) {
    // replace rather than add, so a route already present does not make the command fail.
    out.push_back({"ip", familyFlag(route.isIPv6), "route", "replace", prefix, "dev", device, "table", kTunnelTable,
                   "metric", "1", "proto", kRouteProtocol});
  }
  return out;
}

std::vector<Args> routeDeleteArgs(const std::string& device, const RouteEntry& route) {
  std::vector<Args> out;
  for (const auto& prefix : kernelPrefixes(route)) {
    out.push_back({"ip", familyFlag(route.isIPv6), "route", "del", prefix, "dev", device, "table", kTunnelTable,
                   "proto", kRouteProtocol});
  }
  return out;
}

std::vector<Args> routeFlushArgs() {
  std::vector<Args> out;
  for (bool ipv6 : {false, true}) {
    out.push_back({"ip", familyFlag(ipv6), "route", "flush", "table", kTunnelTable, "proto", kRouteProtocol});
    // The second flush catches routes with our protocol in the main table.
    out.push_back({"ip", familyFlag(ipv6), "route", "flush", "proto", kRouteProtocol});
  }
  return out;
}

}  // namespace veltrano::network
