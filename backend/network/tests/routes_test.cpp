#include "network/routes.h"

#include <gtest/gtest.h>

namespace veltrano::network {
namespace {

TEST(Routes, TunnelRoutesCarryOurProtocolAndSplitDefaults) {
  struct Case {
    std::string prefix;
    std::vector<std::string> add;
    std::vector<std::string> del;
  };
  const Case cases[] = {
      {"0.0.0.0/0",
       {"ip -4 route replace 0.0.0.0/1 dev tun0 metric 1 proto 86", "ip -4 route replace 128.0.0.0/1 dev tun0 metric 1 proto 86"},
       {"ip -4 route del 0.0.0.0/1 dev tun0 proto 86", "ip -4 route del 128.0.0.0/1 dev tun0 proto 86"}},
      {"::/0",
       {"ip -6 route replace ::/1 dev tun0 metric 1 proto 86", "ip -6 route replace 8000::/1 dev tun0 metric 1 proto 86"},
       {"ip -6 route del ::/1 dev tun0 proto 86", "ip -6 route del 8000::/1 dev tun0 proto 86"}},
      {"10.0.0.0/8", {"ip -4 route replace 10.0.0.0/8 dev tun0 metric 1 proto 86"}, {"ip -4 route del 10.0.0.0/8 dev tun0 proto 86"}},
      {"fd00::/64", {"ip -6 route replace fd00::/64 dev tun0 metric 1 proto 86"}, {"ip -6 route del fd00::/64 dev tun0 proto 86"}},
  };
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

TEST(Routes, ServerHostRoute) {
  struct Case {
    std::string server;
    Gateway gateway;
    std::string add;
    std::string del;
  };
  const Case cases[] = {
      {"203.0.113.7", {"192.168.1.1", "eth0"}, "ip -4 route replace 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 86",
       "ip -4 route del 203.0.113.7/32 proto 86"},
      {"2001:db8::7", {"fe80::1", "eth0"}, "ip -6 route replace 2001:db8::7/128 via fe80::1 dev eth0 proto 86",
       "ip -6 route del 2001:db8::7/128 proto 86"},
      {"10.1.0.1", {"", "wlan0"}, "ip -4 route replace 10.1.0.1/32 dev wlan0 proto 86", "ip -4 route del 10.1.0.1/32 proto 86"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::joinArgs(serverRouteAddArgs(c.server, c.gateway)), c.add);
    EXPECT_EQ(platform::joinArgs(serverRouteDeleteArgs(c.server)), c.del);
  }
}

TEST(Routes, DefaultGatewayFromRouteShow) {
  struct Case {
    std::string output;
    std::string address;
    std::string device;
    std::string error;
  };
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
