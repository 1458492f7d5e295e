#include "wireguard/process/windows_network.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fake_command_executor.h"

namespace veltrano::wireguard::process {
namespace {

using platform::CommandOutput;
using Lines = std::vector<std::string>;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANO_WINDOWS_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CommandOutput failed(std::string output) { return {std::move(output), core::Error("exit status 1")}; }

class WindowsNetworkTest : public ::testing::Test {
 protected:
  WindowsNetworkTest() {
    WindowsNetworkOptions options;
    options.executableDir = [] { return std::filesystem::path("C:\\Program Files\\Veltrano"); };
    options.fileExists = [this](const std::filesystem::path& p) { return p.string() == existing; };
    options.adapterRegistrationPause = {};
    network = makeWindowsNetwork(runner, options);
  }

  std::shared_ptr<platform::FakeCommandExecutor> executor = std::make_shared<platform::FakeCommandExecutor>();
  CommandRunner runner{executor, core::Context::background(), CommandRunnerLimits{.commandCooldown = std::chrono::milliseconds(0)}};
  std::string existing;
  std::unique_ptr<SystemNetwork> network;
};

TEST_F(WindowsNetworkTest, ConnectionChangesUseTheExactCommandLines) {
  executor->on("route print 0.0.0.0", {fixture("route_print_default.txt"), std::nullopt});
  auto gateway = network->getDefaultGateway(false);
  ASSERT_TRUE(gateway);
  network->removeServerRoute("203.0.113.7");
  ASSERT_TRUE(network->addServerRoute("203.0.113.7", *gateway));
  ASSERT_TRUE(network->setAddress("veltrano", "10.8.0.2/24"));
  ASSERT_TRUE(network->setAddress("veltrano", "fd00::2/64"));
  network->setDNS("veltrano", {"1.1.1.1", "8.8.8.8", "2606:4700::1111"});
  ASSERT_TRUE(network->addRoute("veltrano", {"0.0.0.0/0", false}));
  ASSERT_TRUE(network->addRoute("veltrano", {"::/0", true}));
  network->removeRoute("veltrano", {"0.0.0.0/0", false});
  network->removeRoute("veltrano", {"::/0", true});
  network->removeServerRoute("203.0.113.7");
  EXPECT_EQ(executor->commandLines(), (Lines{
      "route print 0.0.0.0",
      "route delete 203.0.113.7",
      "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
      "netsh interface ip set address name=veltrano static 10.8.0.2 255.255.255.255 gateway=none store=active",
      "netsh interface ipv6 set address interface=veltrano fd00::2/64 store=active",
      "netsh interface ip set dns name=veltrano static 1.1.1.1",
      "netsh interface ip add dns name=veltrano 8.8.8.8 index=2",
      "netsh interface ipv6 add dns name=veltrano 2606:4700::1111 index=3",
      "netsh interface ipv4 add route 0.0.0.0/0 veltrano metric=1 store=active",
      "netsh interface ipv6 add route ::/0 veltrano metric=1 store=active",
      "netsh interface ipv4 delete route 0.0.0.0/0 veltrano",
      "netsh interface ipv6 delete route ::/0 veltrano",
      "route delete 203.0.113.7",
  }));
}

TEST_F(WindowsNetworkTest, RoutePrintGateway) {
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_default.txt")).value(), "192.168.1.1");
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_onlink.txt")).value(), "On-link");
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_no_default.txt")).error().text(), "no default route found");
}

TEST_F(WindowsNetworkTest, AdministratorCheck) {
  struct Case {
    CommandOutput reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"There are no entries in the list.", std::nullopt}, ""},
      {failed(fixture("net_session_denied.txt")), "administrator privileges required - please run as administrator"},
      {{"", core::Error("exec: \"net\": executable file not found")},
       "cannot verify administrator privileges: command net session failed: exec: \"net\": executable file not found"},
  };
  for (const auto& c : cases) {
    executor->on("net session", c.reply);
    auto got = network->validateAdministratorPrivileges();
    EXPECT_EQ(got ? "" : got.error().text(), c.want);
  }
}

TEST_F(WindowsNetworkTest, DriverLookedForBesideTheExecutableThenInSystem32) {
  EXPECT_EQ(network->validateTunDriver().error().text(), "WinTun driver not found - please ensure wintun.dll is available");
  existing = "C:\\Windows\\System32\\wintun.dll";
  EXPECT_TRUE(network->validateTunDriver());
}

TEST_F(WindowsNetworkTest, AddressConflicts) {
  struct Case {
    const char* fixture;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"netsh_show_addresses_own.txt", ""},
           {"netsh_show_addresses_taken.txt", "IP address 10.8.0.2 already in use on another interface"},
       }) {
    executor->on("netsh interface ip show addresses", {fixture(c.fixture), std::nullopt});
    executor->on("ipconfig /all", {fixture("ipconfig_all.txt"), std::nullopt});
    auto got = network->validateIPAddressConflicts("10.8.0.2", "veltrano");
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.fixture;
  }
  EXPECT_TRUE(isIPInSameSubnet("10.8.0.2", "10.8.0.77"));
  EXPECT_FALSE(isIPInSameSubnet("10.8.0.2", "10.8.1.2"));
  EXPECT_FALSE(isIPInSameSubnet("10.8", "10.8"));
}

TEST_F(WindowsNetworkTest, NetworkStackNeedsADefaultRoute) {
  executor->on("route print 0.0.0.0", {fixture("route_print_no_default.txt"), std::nullopt});
  EXPECT_EQ(network->validateNetworkStack().error().text(), "no default gateway found - check network connection");
}

TEST_F(WindowsNetworkTest, RemovalsOfWhatIsGoneAreSilentAndNeverStop) {
  executor->on("route delete", failed("The route deletion failed: Element not found."));
  executor->on("netsh interface ipv4 delete route", failed("Element not found."));
  network->removeServerRoute("203.0.113.7");
  network->removeRoute("veltrano", {"10.0.0.0/8", false});
  network->removeTuning("veltrano");
  EXPECT_EQ(executor->commandLines(), (Lines{
      "route delete 203.0.113.7",
      "netsh interface ipv4 delete route 10.0.0.0/8 veltrano",
      "netsh advfirewall firewall delete rule name=VeltranoVPN_MSS_Clamping_IPv4",
      "netsh advfirewall firewall delete rule name=VeltranoVPN_MSS_Clamping_IPv6",
      "powershell -Command Remove-NetQosPolicy -Name 'VeltranoVPN_Gaming_Priority' -Confirm:$false -ErrorAction SilentlyContinue",
      "powershell -Command Remove-NetQosPolicy -Name 'VeltranoVPN_RealTime_UDP' -Confirm:$false -ErrorAction SilentlyContinue",
  }));
}

TEST_F(WindowsNetworkTest, ReadinessAndTuning) {
  executor->on("netsh interface show interface", {fixture("netsh_show_interface_connected.txt"), std::nullopt});
  EXPECT_TRUE(network->interfaceReady("veltrano").value());
  executor->on("netsh interface show interface", {"veltrano\r\n   Connect state:        Disconnected\r\n", std::nullopt});
  EXPECT_FALSE(network->interfaceReady("veltrano").value());
  executor->clearCalls();
  network->applyTuning("veltrano");
  EXPECT_EQ(executor->commandLines(), (Lines{
      "netsh int ipv4 set interface veltrano mtu=1420",
      "netsh int ipv4 set interface veltrano metric=1",
      "netsh int ipv4 set interface veltrano forwarding=enabled",
      "netsh advfirewall firewall delete rule name=VeltranoVPN_MSS_Clamping_IPv4",
      "netsh advfirewall firewall add rule name=VeltranoVPN_MSS_Clamping_IPv4 dir=out action=allow protocol=TCP interfacetype=any enable=yes",
      "powershell -Command New-NetQosPolicy -Name 'VeltranoVPN_Gaming_Priority' -AppPathNameMatchCondition 'wireguard' -NetworkProfile All -IPProtocolMatchCondition UDP -DSCPAction 46 -ErrorAction SilentlyContinue",
      "powershell -Command New-NetQosPolicy -Name 'VeltranoVPN_RealTime_UDP' -InterfaceAlias 'veltrano' -NetworkProfile All -IPProtocolMatchCondition UDP -DSCPAction 46 -ErrorAction SilentlyContinue",
      "powershell -Command Set-NetQosPolicy -Name 'VeltranoVPN_Gaming_Priority' -ThrottleRateActionBitsPerSecond 0 -ErrorAction SilentlyContinue",
  }));
}

}  // namespace
}  // namespace veltrano::wireguard::process
