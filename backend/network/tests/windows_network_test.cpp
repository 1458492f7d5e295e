/*
 * Drives the Windows `SystemNetwork` through fakes and compares the exact command lines it runs,
 * in order. Canned command answers stand in for the system. Text files of `route print` output
 * stand in for the routing table. A fake route-change source lets a test fire default-route
 * notices by hand. Each test builds a fresh `WindowsFixture`, so no recorded calls, canned answers
 * or watches carry over between tests or between table cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "network/system_network.h"
#include "network/tests/fake_route_changes.h"
#include "network/tests/file_text.h"
#include "platform/tests/fake_command_executor.h"
#include "platform/tests/fake_wfp.h"

namespace veltrano::network {
namespace {

using platform::CommandOutput;
using Lines = std::vector<std::string>;

// Reads a saved command output from the fixture directory that the build passes in as
// `VELTRANO_WINDOWS_FIXTURES`.
std::string fixture(const std::string& name) { return fileText(std::string(VELTRANO_WINDOWS_FIXTURES) + "/" + name); }

// A command that ran and exited with status 1: the network code sees both the error and the
// printed text, so it can tell "not found" from other failures.
CommandOutput failed(std::string output) { return {std::move(output), core::Error("exit status 1")}; }

// The fields are declared in this order so the executor and the route changes exist before
// `network` is built, and are destroyed after it; the network's destructor stops its watch.
struct WindowsFixture {
  std::shared_ptr<platform::FakeCommandExecutor> executor = std::make_shared<platform::FakeCommandExecutor>();
  testing::FakeRouteChanges routeChanges;
  // The network runs its commands through the same executor the test inspects, so every command it
  // runs is recorded.
  std::unique_ptr<SystemNetwork> network =
      windowsNetwork(commandsOf(executor), routeChanges.watch(), std::make_shared<platform::FakeWfpEngine>());
};

TEST(WindowsNetwork, ConnectionChangesUseTheExactCommandLines) {
  WindowsFixture f;
  f.executor->on("route print 0.0.0.0", {fixture("route_print_default.txt"), std::nullopt});
  auto gateway = f.network->getDefaultGateway(false);
  ASSERT_TRUE(gateway);
  // Removing a route that was never added still runs `route delete`; the expected list begins with
  // it.
  f.network->removeServerRoute("203.0.113.7");
  ASSERT_TRUE(f.network->addServerRoute("203.0.113.7", *gateway));
  // The first server is set with `static`, each later one added with `index=i+1`. The third,
  // 2606:4700::1111, has a colon, so it goes to the ipv6 context with index=3.
  ASSERT_TRUE(f.network->setDNS("veltrano", {"1.1.1.1", "8.8.8.8", "2606:4700::1111"}));
  ASSERT_TRUE(f.network->addRoute("veltrano", routeEntry("0.0.0.0/0")));
  ASSERT_TRUE(f.network->addRoute("veltrano", routeEntry("::/0")));
  f.network->removeRoute("veltrano", routeEntry("0.0.0.0/0"));
  f.network->removeRoute("veltrano", routeEntry("::/0"));
  f.network->removeServerRoute("203.0.113.7");
  EXPECT_EQ(f.executor->commandLines(), (Lines{
      "route print 0.0.0.0",
      "route delete 203.0.113.7",
      "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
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

// A default route that changes moves the server's host route to its gateway; one that stays, or
// goes with nothing in its place, leaves it; a move that fails is tried again at the next change.
TEST(WindowsNetwork, ServerRouteFollowsTheDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<std::string> defaultRoutes;  // what `route print 0.0.0.0` shows at each change
    // Given without the trailing `metric 1`, like the bare `route delete` answer in a later test.
    std::string failingAdd;                  // a `route add` that fails; empty: none
    Lines commands;                          // after the route was pinned through 192.168.1.1
  };
  const Case cases[] = {
      {"the same gateway", {"route_print_default.txt"}, "", {"route print 0.0.0.0"}},
      {"another network",
       {"route_print_moved.txt"},
       "",
       {"route print 0.0.0.0", "route delete 203.0.113.7", "route add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 1"}},
      {"no default route, then another network",
       {"route_print_no_default.txt", "route_print_moved.txt"},
       "",
       {"route print 0.0.0.0", "route print 0.0.0.0", "route delete 203.0.113.7",
        "route add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 1"}},
      {"a move that fails, tried again",
       {"route_print_moved.txt", "route_print_moved.txt"},
       "route add 203.0.113.7 mask 255.255.255.255 10.0.0.1",
       {"route print 0.0.0.0", "route delete 203.0.113.7", "route add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 1",
        "route print 0.0.0.0", "route delete 203.0.113.7", "route add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsFixture f;
    ASSERT_TRUE(f.network->addServerRoute("203.0.113.7", {"192.168.1.1", ""}));
    ASSERT_TRUE(f.routeChanges.watching());
    if (!c.failingAdd.empty()) f.executor->on(c.failingAdd, failed("The route addition failed: The parameter is incorrect."));
    // Drops the pinning command so that only what the notices cause is compared.
    f.executor->clearCalls();
    for (const auto& routes : c.defaultRoutes) {
      f.executor->on("route print 0.0.0.0", {fixture(routes), std::nullopt});
      f.routeChanges.notify();
    }
    EXPECT_EQ(f.executor->commandLines(), c.commands);
    f.executor->clearCalls();
    // Removal stops following before the delete. The notice after it must run nothing, not even
    // `route print`.
    f.network->removeServerRoute("203.0.113.7");
    EXPECT_FALSE(f.routeChanges.watching());
    f.routeChanges.notify();
    EXPECT_EQ(f.executor->commandLines(), Lines{"route delete 203.0.113.7"});
  }
}

TEST(WindowsNetwork, RoutePrintGateway) {
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_default.txt")).value(), "192.168.1.1");
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_lowest_metric_second.txt")).value(), "192.168.1.1");
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_onlink.txt")).value(), "On-link");
  EXPECT_EQ(parseRoutePrintGateway(fixture("route_print_no_default.txt")).error().text(), "no default route found");
}

// Every removal meets a not-found failure, yet each later step still runs; all six commands
// appear.
TEST(WindowsNetwork, RemovalsOfWhatIsGoneAreSilentAndNeverStop) {
  WindowsFixture f;
  f.executor->on("route delete", failed("The route deletion failed: Element not found."));
  f.executor->on("netsh interface ipv4 delete route", failed("Element not found."));
  f.network->removeServerRoute("203.0.113.7");
  f.network->removeRoute("veltrano", routeEntry("10.0.0.0/8"));
  f.network->removeTuning();
  EXPECT_EQ(f.executor->commandLines(), (Lines{
      "route delete 203.0.113.7",
      "netsh interface ipv4 delete route 10.0.0.0/8 veltrano",
      "netsh advfirewall firewall delete rule name=VeltranoVPN_MSS_Clamping_IPv4",
      "netsh advfirewall firewall delete rule name=VeltranoVPN_MSS_Clamping_IPv6",
      "powershell -Command Remove-NetQosPolicy -Name 'VeltranoVPN_Gaming_Priority' -Confirm:$false -ErrorAction SilentlyContinue",
      "powershell -Command Remove-NetQosPolicy -Name 'VeltranoVPN_RealTime_UDP' -Confirm:$false -ErrorAction SilentlyContinue",
  }));
}

// The IPv4 MSS rule is deleted before it is added, so a repeated call leaves one rule of that name
// rather than two.
TEST(WindowsNetwork, Tuning) {
  WindowsFixture f;
  f.network->applyTuning("veltrano");
  EXPECT_EQ(f.executor->commandLines(), (Lines{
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
}  // namespace veltrano::network
