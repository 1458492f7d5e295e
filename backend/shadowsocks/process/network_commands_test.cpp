/*
 * Tests the Windows command set against a fake executor that records each command line and fails
 * the commands it is told to fail. Each test drives setIPAddress, setDNS or addRoutes with a
 * Recorder collecting the undo steps. Each test then checks the exact command lines, the error
 * texts and how many steps were registered. Running the recorded steps checks the commands that
 * undo issues.
 */
#include "shadowsocks/process/network_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "network/tests/fake_route_changes.h"
#include "platform/tests/fake_command_executor.h"
#include "platform/tests/fake_wfp.h"
#include "shadowsocks/process/tests/network_commands_testing.h"

namespace veltrano::shadowsocks::process {
namespace {

using platform::CommandOutput;
using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

// Reads a whole file from the VELTRANO_FIXTURES directory, so a test can compare tool output of
// real size with the error text.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANO_FIXTURES) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A fresh route-change fake and WFP fake for each instance, so the tests share no state beyond the
// executor they pass in.
std::unique_ptr<NetworkCommands> netsh(std::shared_ptr<FakeCommandExecutor> fake) {
  return windowsNetworkCommands(std::move(fake), network::testing::FakeRouteChanges().watch(),
                                std::make_shared<platform::FakeWfpEngine>());
}

TEST(NetshCommands, AddressDnsAndRouteCommandsAndTheirUndo) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  auto commands = netsh(fake);
  Recorder undo;
  ASSERT_TRUE(commands->setIPAddress(network(), undo.registrar()));
  ASSERT_TRUE(commands->setDNS(network(), undo.registrar()));
  ASSERT_TRUE(commands->addRoutes(network(), undo.registrar()));
  // The default network has three DNS servers and no server host route, so only netsh and ipconfig
  // run.
  EXPECT_EQ(fake->commandLines(),
            (Lines{"netsh interface ipv4 set address name=wintun source=static addr=192.168.123.1 mask=255.255.255.0 "
                   "gateway=none store=active",
                   "netsh interface ip set dns name=wintun static 10.9.0.1",
                   "netsh interface ip add dns name=wintun 10.9.0.2 index=2",
                   "netsh interface ip add dns name=wintun 10.9.0.3 index=3",
                   "ipconfig /flushdns",
                   "netsh interface ipv4 add route 0.0.0.0/0 wintun 192.168.123.1 metric=1 store=active"}));
  fake->clearCalls();
  undo.runAll();
  // setIPAddress's step issues nothing. The remaining two lines show the steps running
  // last-registered first, so the route is removed before the flush.
  EXPECT_EQ(fake->commandLines(),
            (Lines{"netsh interface ipv4 delete route 0.0.0.0/0 wintun store=active", "ipconfig /flushdns"}));
}

TEST(NetshCommands, DnsFailuresAndEmptyList) {
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    std::string failing;
    bool ok;
    Lines commands;
    std::size_t undoSteps;
  } cases[] = {
      {"empty list runs nothing", {}, "", true, {}, 0},
      {"primary fails: nothing more", {"10.9.0.1", "10.9.0.2"}, "netsh interface ip set dns", false,
       {"netsh interface ip set dns name=wintun static 10.9.0.1"}, 0},
      {"a further server fails: the loop goes on",
       {"10.9.0.1", "10.9.0.2", "10.9.0.3"},
       "netsh interface ip add dns name=wintun 10.9.0.2",
       true,
       {"netsh interface ip set dns name=wintun static 10.9.0.1",
        "netsh interface ip add dns name=wintun 10.9.0.2 index=2",
        "netsh interface ip add dns name=wintun 10.9.0.3 index=3", "ipconfig /flushdns"},
       1},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeCommandExecutor>();
    // An empty prefix means no command is made to fail.
    if (!c.failing.empty()) fake->on(c.failing, failure("The parameter is incorrect."));
    Recorder undo;
    auto status = netsh(fake)->setDNS(network(c.dns), undo.registrar());
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    EXPECT_EQ(fake->commandLines(), c.commands) << c.name;
    EXPECT_EQ(undo.steps.size(), c.undoSteps) << c.name;
  }
  // Checks the exact error text: the wrapper's prefix, the executor's "exit status 1", then the
  // tool's output.
  auto fake = std::make_shared<FakeCommandExecutor>();
  fake->on("netsh interface ip set dns", failure("The parameter is incorrect."));
  Recorder undo;
  EXPECT_EQ(netsh(fake)->setDNS(network(), undo.registrar()).error().text(),
            "failed to set primary DNS: exit status 1, output: The parameter is incorrect.");
}

TEST(NetshCommands, FailuresCarryTheToolsOutput) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  fake->on("netsh interface ipv4 set address", failure(fixture("netsh_set_address_failed.txt")));
  fake->on("netsh interface ipv4 add route", failure("Element not found."));
  Recorder undo;
  auto commands = netsh(fake);
  EXPECT_EQ(commands->setIPAddress(network(), undo.registrar()).error().text(),
            "netsh command failed: exit status 1, output: " + fixture("netsh_set_address_failed.txt"));
  // The address failure does not stop addRoutes from being called, and it fails on its own.
  EXPECT_EQ(commands->addRoutes(network(), undo.registrar()).error().text(),
            "failed to add default route: exit status 1, output: Element not found.");
  // Neither failure registers an undo step.
  EXPECT_TRUE(undo.steps.empty());
}

TEST(NetshCommands, ServerHostRouteGoesThroughTheLowestMetricGateway) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  // The route table fixture lists the lowest-metric default gateway second, so picking the first
  // entry would give the wrong gateway.
  fake->on("route print 0.0.0.0", {fixture("route_print_lowest_metric_second.txt"), std::nullopt});
  TunnelNetwork net = network();
  net.serverHostRoute = "203.0.113.7";
  Recorder undo;
  auto commands = netsh(fake);  // the undo steps use it
  ASSERT_TRUE(commands->addRoutes(net, undo.registrar()));
  // The gateway is read with route print before the host route is added, and the host route comes
  // before the tunnel's default route.
  EXPECT_EQ(fake->commandLines(),
            (Lines{"route print 0.0.0.0", "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
                   "netsh interface ipv4 add route 0.0.0.0/0 wintun 192.168.123.1 metric=1 store=active"}));
  fake->clearCalls();
  undo.runAll();
  // The undo runs in reverse, so the default route is deleted before the server's host route.
  EXPECT_EQ(fake->commandLines(),
            (Lines{"netsh interface ipv4 delete route 0.0.0.0/0 wintun store=active", "route delete 203.0.113.7"}));
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
