/*
 * Checks BuildFromParams, which turns a JSON parameter map into a ShadowsocksConfig or into an
 * error whose text the tests compare in full. Each case starts from minimal() and then either
 * overlays its changes with json::update or erases keys, so a case differs from a map that builds
 * only in what it names.
 */
#include "shadowsocks/config.h"

#include <gtest/gtest.h>

#include "device/device.h"

namespace veltrano::shadowsocks {
namespace {

using nlohmann::json;

// The smallest map that builds, and the required-settings cases show that each of these four is
// needed. The port is given as text here, and the loose-value cases show that numbers are taken
// too.
json minimal() {
  return {{"serverAddress", "ss.example.test"}, {"serverPort", "8388"}, {"password", "pw"},
          {"method", "chacha20-ietf-poly1305"}};
}

TEST(ShadowsocksConfig, DefaultsFillEveryOptionalSetting) {
  auto config = BuildFromParams(minimal());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  const ShadowsocksConfig& c = **config;
  EXPECT_EQ(c.ServerAddress, "ss.example.test");
  EXPECT_EQ(c.ServerPort, "8388");
  EXPECT_EQ(c.LocalAddress, "127.0.0.1");
  EXPECT_EQ(c.LocalPort, "1080");
  EXPECT_EQ(c.TUNName, "wintun");
  EXPECT_EQ(c.TUNIP, "192.168.123.1");
  EXPECT_EQ(c.TUNMask, "255.255.255.0");
  EXPECT_EQ(c.MTU, 1500);
  EXPECT_EQ(c.DNSServers, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  // The default primary interface follows the machine: the active interface, or "Ethernet" when
  // none is found. The expectation is therefore worked out the same way.
  const std::string active = device::GetActiveNetworkInterface();
  EXPECT_EQ(c.PrimaryInterface, active.empty() ? "Ethernet" : active);
}

TEST(ShadowsocksConfig, LooseValueRules) {
  // Values of the wrong kind fall back to the default instead of failing, and non-text DNS entries
  // are dropped, with an empty list taking the default. Ports round while the MTU truncates:
  // 8387.6 gives "8388", but 1420.9 gives 1420 and 9000.5 gives 9000, which stays within 576 to
  // 9000.
  struct Case {
    const char* name;
    json changes;
    std::function<void(const ShadowsocksConfig&)> check;
  } cases[] = {
      {"port as float", {{"serverPort", 8388.0}}, [](auto& c) { EXPECT_EQ(c.ServerPort, "8388"); }},
      {"port as float rounds", {{"serverPort", 8387.6}}, [](auto& c) { EXPECT_EQ(c.ServerPort, "8388"); }},
      {"port as integer", {{"serverPort", 8388}}, [](auto& c) { EXPECT_EQ(c.ServerPort, "8388"); }},
      {"local port as float", {{"localPort", 1081.0}}, [](auto& c) { EXPECT_EQ(c.LocalPort, "1081"); }},
      {"mtu truncates", {{"mtu", 1420.9}}, [](auto& c) { EXPECT_EQ(c.MTU, 1420); }},
      {"mtu integer", {{"mtu", 1380}}, [](auto& c) { EXPECT_EQ(c.MTU, 1380); }},
      {"smallest mtu", {{"mtu", 576}}, [](auto& c) { EXPECT_EQ(c.MTU, 576); }},
      {"largest mtu", {{"mtu", 9000.5}}, [](auto& c) { EXPECT_EQ(c.MTU, 9000); }},
      {"mtu as text is ignored", {{"mtu", "1400"}}, [](auto& c) { EXPECT_EQ(c.MTU, 1500); }},
      {"dns keeps strings only",
       {{"dnsServers", json::array({"10.0.0.53", 7, "10.0.0.54"})}},
       [](auto& c) { EXPECT_EQ(c.DNSServers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"})); }},
      {"empty dns list takes the default",
       {{"dnsServers", json::array()}},
       [](auto& c) { EXPECT_EQ(c.DNSServers, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"})); }},
      {"text kept as is", {{"tunName", "tun_7-a"}}, [](auto& c) { EXPECT_EQ(c.TUNName, "tun_7-a"); }},
      {"private address and mask", {{"tunIP", "10.8.0.2"}, {"tunMask", "255.0.0.0"}},
       [](auto& c) { EXPECT_EQ(c.TUNIP + "/" + c.TUNMask, "10.8.0.2/255.0.0.0"); }},
      {"non-text ignored", {{"tunIP", 10}}, [](auto& c) { EXPECT_EQ(c.TUNIP, "192.168.123.1"); }},
      {"primary interface given", {{"primaryInterface", "eth9"}}, [](auto& c) { EXPECT_EQ(c.PrimaryInterface, "eth9"); }},
  };
  for (const Case& c : cases) {
    json params = minimal();
    params.update(c.changes);
    // A copy that lets the test show BuildFromParams leaves the map it reads unchanged.
    const json before = params;
    auto config = BuildFromParams(params);
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().text();
    c.check(**config);
    EXPECT_EQ(params, before) << c.name << ": the map changed";
  }
}

// The page chooses the tunnel's device, address, mask and MTU; none may reach another interface,
// a public network or an MTU no link carries. Each refusal happens before anything is started.
TEST(ShadowsocksConfig, TunnelDeviceSettingsAreChecked) {
  struct Case {
    json changes;
    std::string error;
  } cases[] = {
      {{{"tunName", " tun7 "}}, "invalid tunnel device name:  tun7 "},
      {{{"tunName", "-tun"}}, "invalid tunnel device name: -tun"},
      {{{"tunName", "tun/../x"}}, "invalid tunnel device name: tun/../x"},
      {{{"tunName", "abcdefghijklmnop"}}, "invalid tunnel device name: abcdefghijklmnop"},
      {{{"tunIP", "8.8.8.8"}}, "tunnel address must be a private IPv4 address: 8.8.8.8"},
      {{{"tunIP", "172.32.0.1"}}, "tunnel address must be a private IPv4 address: 172.32.0.1"},
      {{{"tunIP", "192.168.1"}}, "tunnel address must be a private IPv4 address: 192.168.1"},
      {{{"tunIP", "192.168.1.1.1"}}, "tunnel address must be a private IPv4 address: 192.168.1.1.1"},
      {{{"tunIP", "192.168.01.1"}}, "tunnel address must be a private IPv4 address: 192.168.01.1"},
      {{{"tunIP", "192.168.1.256"}}, "tunnel address must be a private IPv4 address: 192.168.1.256"},
      {{{"tunIP", "fd00::1"}}, "tunnel address must be a private IPv4 address: fd00::1"},
      {{{"tunMask", "255.255.0.255"}}, "tunnel mask must be a network mask of /16 to /30: 255.255.0.255"},
      {{{"tunMask", "255.0.0.0"}}, "tunnel mask must be a network mask of /16 to /30: 255.0.0.0"},
      {{{"tunMask", "0.0.0.0"}}, "tunnel mask must be a network mask of /16 to /30: 0.0.0.0"},
      {{{"tunMask", "255.255.255.254"}}, "tunnel mask must be a network mask of /16 to /30: 255.255.255.254"},
      {{{"tunIP", "172.16.0.1"}, {"tunMask", "255.0.0.0"}}, "tunnel mask must be a network mask of /12 to /30: 255.0.0.0"},
      {{{"mtu", 575}}, "MTU must be between 576 and 9000: 575"},
      {{{"mtu", 9001}}, "MTU must be between 576 and 9000: 9001"},
      {{{"mtu", -3}}, "MTU must be between 576 and 9000: -3"},
      {{{"tunName", "tun7"}, {"primaryInterface", "tun7"}}, "primary interface cannot be the tunnel device: tun7"},
  };
  for (const Case& c : cases) {
    json params = minimal();
    params.update(c.changes);
    auto config = BuildFromParams(params);
    // ASSERT ends the test at a case that wrongly builds, since error() has nothing to read then.
    ASSERT_FALSE(config.has_value()) << c.error;
    EXPECT_EQ(config.error().text(), c.error);
  }
}

TEST(ShadowsocksConfig, RequiredSettingsAndMethods) {
  // remove is applied after changes. Removing both the address and the password yields the address
  // error, so the address is checked first. A boolean port counts as missing and an empty password
  // as absent. "AES-256-GCM" is refused while "aes-256-gcm" below builds, so method names are
  // matched with case.
  struct Case {
    json changes;
    std::vector<std::string> remove;
    std::string error;
  } cases[] = {
      {json::object(), {"serverAddress", "password"}, "server address is required"},
      {{{"serverPort", true}}, {}, "server port is required"},
      {json::object(), {"serverPort"}, "server port is required"},
      {{{"password", ""}}, {}, "password is required"},
      {json::object(), {"method"}, "encryption method is required"},
      {{{"method", "AES-256-GCM"}}, {}, "unsupported encryption method: AES-256-GCM"},
      {{{"method", "rc4-md5"}}, {}, "unsupported encryption method: rc4-md5"},
  };
  for (const Case& c : cases) {
    json params = minimal();
    params.update(c.changes);
    for (const auto& key : c.remove) params.erase(key);
    auto config = BuildFromParams(params);
    ASSERT_FALSE(config.has_value()) << c.error;
    EXPECT_EQ(config.error().text(), c.error);
  }
  // Each of these methods must build together with the other minimal settings.
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb",
                             "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf", "xchacha20"}) {
    json params = minimal();
    params["method"] = method;
    EXPECT_TRUE(BuildFromParams(params).has_value()) << method;
  }
}

}  // namespace
}  // namespace veltrano::shadowsocks
