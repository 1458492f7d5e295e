#include <gtest/gtest.h>

#include "platform/fake_command_executor.h"
#include "shadowsocks/process/network_commands.h"
#include "shadowsocks/process/network_commands_testing.h"

namespace veltrano::shadowsocks::process {
namespace {

using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

TEST(IpCommands, AddressLinkRoutesAndHostRoute) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  fake->on("ip -4 route show default", {"default via 10.20.0.1 dev eth7 proto dhcp metric 100", std::nullopt});
  TunnelNetwork net = network();
  net.tunDevice = "vtun0";
  net.serverHostRoute = "10.30.0.2";
  Recorder undo;
  auto commands = linuxNetworkCommands(fake);
  ASSERT_TRUE(commands->setIPAddress(net, undo.registrar()));
  ASSERT_TRUE(commands->addRoutes(net, undo.registrar()));
  EXPECT_EQ(fake->commandLines(),
            (Lines{"ip addr replace 192.168.123.1/24 dev vtun0", "ip link set dev vtun0 up mtu 1420",
                   "ip -4 route show default", "ip route replace 10.30.0.2/32 via 10.20.0.1 dev eth7",
                   "ip route replace 0.0.0.0/1 dev vtun0 metric 1", "ip route replace 128.0.0.0/1 dev vtun0 metric 1",
                   "ip -6 route replace ::/1 dev vtun0 metric 1", "ip -6 route replace 8000::/1 dev vtun0 metric 1"}));
  fake->clearCalls();
  undo.runAll();
  EXPECT_EQ(fake->commandLines(),
            (Lines{"ip -6 route del 8000::/1 dev vtun0", "ip -6 route del ::/1 dev vtun0",
                   "ip route del 128.0.0.0/1 dev vtun0", "ip route del 0.0.0.0/1 dev vtun0",
                   "ip route del 10.30.0.2/32 via 10.20.0.1 dev eth7"}));
}

TEST(IpCommands, WithoutIPv6TheIPv4RoutesStillServe) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  fake->on("ip -6 route replace ::/1", failure("RTNETLINK answers: Permission denied"));
  TunnelNetwork net = network();
  net.tunDevice = "vtun0";
  Recorder undo;
  auto commands = linuxNetworkCommands(fake);  // the undo steps use it
  ASSERT_TRUE(commands->addRoutes(net, undo.registrar()));
  fake->clearCalls();
  undo.runAll();
  EXPECT_EQ(fake->commandLines(), (Lines{"ip route del 128.0.0.0/1 dev vtun0", "ip route del 0.0.0.0/1 dev vtun0"}));
}

TEST(IpCommands, RefusesAMaskThatIsNoPrefix) {
  auto fake = std::make_shared<FakeCommandExecutor>();
  TunnelNetwork net = network();
  net.tunMask = "255.0.255.0";
  Recorder undo;
  EXPECT_EQ(linuxNetworkCommands(fake)->setIPAddress(net, undo.registrar()).error().text(),
            "invalid network mask: 255.0.255.0");
  EXPECT_TRUE(fake->commandLines().empty());
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
