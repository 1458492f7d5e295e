#include "firewall/kill_switch.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_command_executor.h"

namespace veltrano::firewall {
namespace {

using platform::CommandOutput;
using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

const Lines kDeleteFixed = {
    "netsh advfirewall firewall delete rule name=VeltranoVPN_KillSwitch_Outbound",
    "netsh advfirewall firewall delete rule name=VeltranoVPN_KillSwitch_Inbound",
    "netsh advfirewall firewall delete rule name=VeltranoVPN_KillSwitch_Outbound_Loopback",
};
const std::string kDeleteInterface = "netsh advfirewall firewall delete rule name=VeltranoVPN_KillSwitch_Outbound_VPNInterface";
const std::string kAddOutbound =
    "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Outbound dir=out action=block enable=yes";
const std::string kAddInbound =
    "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Inbound dir=in action=block enable=yes";
const std::string kAddLoopback =
    "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Outbound_Loopback dir=out action=allow "
    "interface=loopback enable=yes";

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Lines deletesFor(const Lines& serverRuleSuffixes) {
  Lines out = kDeleteFixed;
  for (const auto& s : serverRuleSuffixes) {
    out.push_back("netsh advfirewall firewall delete rule name=VeltranoVPN_KillSwitch_Outbound_VPNServer_" + s);
  }
  out.push_back(kDeleteInterface);
  return out;
}

class NetshKillSwitch : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandExecutor> executor = std::make_shared<FakeCommandExecutor>();
  KillSwitch ks{netshRules(executor)};
};

TEST_F(NetshKillSwitch, ActivationAndDeactivationArgumentLists) {
  ks.SetAllowedIPs({"203.0.113.7", "", "198.51.100.20"});
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(ks.IsActive());
  EXPECT_EQ(executor->commandLines(),
            concat({deletesFor({"203_0_113_7", "198_51_100_20"}),
                    {kAddOutbound, kAddInbound, kAddLoopback,
                     "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Outbound_VPNServer_203_0_113_7 "
                     "dir=out action=allow remoteip=203.0.113.7 enable=yes",
                     "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Outbound_VPNServer_198_51_100_20 "
                     "dir=out action=allow remoteip=198.51.100.20 enable=yes",
                     "netsh advfirewall firewall add rule name=VeltranoVPN_KillSwitch_Outbound_VPNInterface dir=out "
                     "action=allow interfacetype=any enable=yes"}}));
  // Each item is its own argument.
  EXPECT_EQ(executor->calls()[8], (Lines{"netsh", "advfirewall", "firewall", "add", "rule",
                                         "name=VeltranoVPN_KillSwitch_Outbound_Loopback", "dir=out", "action=allow",
                                         "interface=loopback", "enable=yes"}));

  executor->clearCalls();
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(executor->calls().empty()) << "a second activation adds nothing";

  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_TRUE(ks.IsEnabled());
  EXPECT_EQ(executor->commandLines(), deletesFor({"203_0_113_7", "198_51_100_20"}));

  executor->clearCalls();
  ASSERT_TRUE(ks.Deactivate());
  ASSERT_TRUE(ks.Cleanup());
  EXPECT_TRUE(executor->calls().empty()) << "deactivating an inactive switch runs nothing";
}

TEST_F(NetshKillSwitch, NeverEnabledDoesNothing) {
  ks.SetAllowedIPs({"203.0.113.7"});
  ASSERT_TRUE(ks.Activate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_TRUE(executor->calls().empty());
}

TEST_F(NetshKillSwitch, WithoutInterfaceNoInterfaceRuleButItsDeleteStays) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_EQ(executor->commandLines(), concat({deletesFor({}), {kAddOutbound, kAddInbound, kAddLoopback}}));
}

TEST_F(NetshKillSwitch, BlockRuleFailures) {
  struct Case {
    std::string failing;
    std::string error;
    Lines commands;
  };
  const Case cases[] = {
      {kAddOutbound, "failed to create outbound block rule: exit status 1, output: The requested operation requires elevation (Run as administrator).",
       concat({deletesFor({"203_0_113_7"}), {kAddOutbound}})},
      // The outbound rule made a moment before is removed again.
      {kAddInbound, "failed to create inbound block rule: exit status 1, output: The requested operation requires elevation (Run as administrator).",
       concat({deletesFor({"203_0_113_7"}), {kAddOutbound, kAddInbound}, deletesFor({"203_0_113_7"})})},
  };
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeCommandExecutor>();
    exec->on(c.failing, {"The requested operation requires elevation (Run as administrator).", core::Error("exit status 1")});
    KillSwitch sw(netshRules(exec));
    sw.SetAllowedIPs({"203.0.113.7"});
    sw.SetEnabled(true);
    auto st = sw.Activate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(sw.IsActive());
    EXPECT_TRUE(sw.IsEnabled());
    EXPECT_EQ(exec->commandLines(), c.commands);
  }
}

TEST_F(NetshKillSwitch, AllowRuleAndDeleteFailuresAreBestEffort) {
  executor->on("netsh advfirewall firewall delete", {"No rules match the specified criteria.", core::Error("exit status 1")});
  executor->on(kAddLoopback, {"", core::Error("exit status 1")});
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(ks.IsActive());
  ASSERT_TRUE(ks.RemoveRules());
  EXPECT_TRUE(ks.IsActive()) << "RemoveRules leaves the flag";
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
}

TEST_F(NetshKillSwitch, DisablingWhileActiveKeepsTheRulesUntilDeactivate) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ks.SetEnabled(false);
  EXPECT_TRUE(ks.IsActive());
  executor->clearCalls();
  ASSERT_TRUE(ks.Cleanup());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_EQ(executor->commandLines(), deletesFor({}));
}

TEST_F(NetshKillSwitch, RemovalUsesTheCurrentAddressList) {
  ks.SetAllowedIPs({"203.0.113.7"});
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ks.SetAllowedIPs({"198.51.100.20"});
  executor->clearCalls();
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_EQ(executor->commandLines(), deletesFor({"198_51_100_20"}));
}

TEST_F(NetshKillSwitch, ConcurrentActivationsAddTheRulesOnce) {
  ks.SetEnabled(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(ks.Activate());
      EXPECT_TRUE(ks.IsActive());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::ranges::count(executor->commandLines(), kAddOutbound), 1);
  EXPECT_EQ(executor->commandLines().size(), deletesFor({}).size() + 3);
}

}  // namespace
}  // namespace veltrano::firewall
