/*
 * Checks the ip command lines for tunnel routes and rules, the choice of whether to hold back
 * IPv6, and parsing the default gateway from route output. Tunnel routes go to table 30324 with
 * metric 1 and proto 86. The rules send traffic there after the main table's more specific routes.
 * The flushes select proto 86, matching the routes added here.
 */
#include "network/routes.h"

#include <gtest/gtest.h>

namespace veltrano::network {
namespace {

// A default route becomes two /1 halves, which are more specific than any /0 and so win without
// replacing the system default; other prefixes pass through unchanged. Deletions repeat device,
// table and proto but not the metric.
TEST(Routes, TunnelRoutesGoToTheTunnelTableCarryOurProtocolAndSplitDefaults) {
  struct Case {
    std::string prefix;
    std::vector<std::string> add;
    std::vector<std::string> del;
  };
  const Case cases[] = {
      {"0.0.0.0/0",
       {"ip -4 route replace 0.0.0.0/1 dev tun0 table 30324 metric 1 proto 86",
        "ip -4 route replace 128.0.0.0/1 dev tun0 table 30324 metric 1 proto 86"},
       {"ip -4 route del 0.0.0.0/1 dev tun0 table 30324 proto 86", "ip -4 route del 128.0.0.0/1 dev tun0 table 30324 proto 86"}},
      {"::/0",
       {"ip -6 route replace ::/1 dev tun0 table 30324 metric 1 proto 86",
        "ip -6 route replace 8000::/1 dev tun0 table 30324 metric 1 proto 86"},
       {"ip -6 route del ::/1 dev tun0 table 30324 proto 86", "ip -6 route del 8000::/1 dev tun0 table 30324 proto 86"}},
      {"10.0.0.0/8",
       {"ip -4 route replace 10.0.0.0/8 dev tun0 table 30324 metric 1 proto 86"},
       {"ip -4 route del 10.0.0.0/8 dev tun0 table 30324 proto 86"}},
      {"fd00::/64",
       {"ip -6 route replace fd00::/64 dev tun0 table 30324 metric 1 proto 86"},
       {"ip -6 route del fd00::/64 dev tun0 table 30324 proto 86"}},
  };
  // Turns each argument list into one space-separated line, so the expectations read as shell
  // commands.
  auto joined = [](const std::vector<Args>& lists) {
    std::vector<std::string> out;
    for (const auto& a : lists) out.push_back(platform::joinArgs(a));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(joined(routeAddArgs("tun0", routeEntry(c.prefix))), c.add);
    EXPECT_EQ(joined(routeDeleteArgs("tun0", routeEntry(c.prefix))), c.del);
  }
}

// In these cases IPv6 is held back exactly when the IPv4 default is routed and the tunnel lacks
// either the IPv6 default or an IPv6 address; a set without the IPv4 default is never held back.
TEST(Routes, IPv6HeldBackUnlessTheTunnelCarriesIt) {
  struct Case {
    std::vector<std::string> routes;
    std::string address;
    bool heldBack;
  };
  const Case cases[] = {
      {{"0.0.0.0/0"}, "10.8.0.2/32", true},
      {{"0.0.0.0/0", "::/0"}, "10.8.0.2/32", true},  // an IPv6 default but no IPv6 address to send from
      {{"0.0.0.0/0", "::/0"}, "fd00:8::2/128", false},
      {{"0.0.0.0/0"}, "fd00:8::2/128", true},
      {{"10.0.0.0/8"}, "10.8.0.2/32", false},  // not the default route: the system's IPv6 is not the tunnel's
      {{"::/0"}, "fd00:8::2/128", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.routes) + " " + c.address);
    EXPECT_EQ(holdsBackIPv6(c.routes, c.address), c.heldBack);
  }
}

// At priority 30322 the main table is used but routes of prefix length 0 are suppressed, so only
// its specific routes apply. At 30323 everything not carrying fwmark 0x7674 goes to the tunnel
// table, so the tunnel's own marked packets still use the system default. Both families get the
// same pair.
TEST(Routes, RulesSendAllButTheTunnelsMarkedTrafficToTheTunnelTableBehindTheLocalRoutes) {
  auto joined = [](const std::vector<Args>& lists) {
    std::vector<std::string> out;
    for (const auto& a : lists) out.push_back(platform::joinArgs(a));
    return out;
  };
  EXPECT_EQ(joined(tunnelRuleAddArgs()), (std::vector<std::string>{
                                             "ip -4 rule add table main suppress_prefixlength 0 priority 30322 protocol 86",
                                             "ip -4 rule add not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                                             "ip -6 rule add table main suppress_prefixlength 0 priority 30322 protocol 86",
                                             "ip -6 rule add not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                                         }));
  EXPECT_EQ(joined(tunnelRuleDeleteArgs()), (std::vector<std::string>{
                                                "ip -4 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
                                                "ip -4 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                                                "ip -6 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
                                                "ip -6 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                                            }));
  // Flushes the tunnel table first and then all tables, each limited to proto 86.
  EXPECT_EQ(joined(routeFlushArgs()), (std::vector<std::string>{
                                          "ip -4 route flush table 30324 proto 86",
                                          "ip -4 route flush proto 86",
                                          "ip -6 route flush table 30324 proto 86",
                                          "ip -6 route flush proto 86",
                                      }));
}

TEST(Routes, DefaultGatewayFromRouteShow) {
  struct Case {
    std::string output;
    std::string address;
    std::string device;
    std::string error;
  };
  // The first default line wins. A default with dev but no via gives an empty address. Output
  // without a default line, or empty output, is an error.
  const Case cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\ndefault via 10.0.0.1 dev wlan0", "192.168.1.1", "eth0", ""},
      {"default dev ppp0 scope link", "", "ppp0", ""},
      {"10.0.0.0/8 dev eth0\n", "", "", "no default route found"},
      {"", "", "", "no default route found"},
  };
  for (const auto& c : cases) {
    auto gw = parseDefaultGateway(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(gw);
      EXPECT_EQ(gw.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(gw->address, c.address);
    EXPECT_EQ(gw->device, c.device);
  }
}

}  // namespace
}  // namespace veltrano::network
