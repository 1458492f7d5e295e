#include "firewall/kill_switch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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

// The nft backend writes its transaction to a file; the fake reads it while nft would run.
class NftKillSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    executor->setHandler([this](const core::Context&, const Lines& args) {
      std::lock_guard lock(mu);
      if (args.size() == 3 && args[0] == "nft" && args[1] == "-f") {
        std::ifstream in(args[2]);
        std::ostringstream text;
        text << in.rdbuf();
        scripts.push_back(text.str());
        files.push_back(args[2]);
      }
      return reply;
    });
  }

  std::mutex mu;
  Lines scripts, files;
  CommandOutput reply;
  std::shared_ptr<FakeCommandExecutor> executor = std::make_shared<FakeCommandExecutor>();
  KillSwitch ks{nftRules(executor)};
};

const std::string kRemoveScript = "table inet veltrano_killswitch\ndelete table inet veltrano_killswitch\n";

TEST_F(NftKillSwitch, OneTransactionEachWay) {
  ks.SetAllowedIPs({"203.0.113.7", "", "2001:0db8:0:0::7", "198.51.100.20"});
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ASSERT_TRUE(ks.Deactivate());
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], kRemoveScript);
  EXPECT_EQ(scripts[1],
            "table inet veltrano_killswitch\n"
            "delete table inet veltrano_killswitch\n"
            "table inet veltrano_killswitch {\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy drop;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tiifname \"veltrano\" accept\n"
            "\t\tip saddr { 203.0.113.7, 198.51.100.20 } accept\n"
            "\t\tip6 saddr { 2001:db8::7 } accept\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy drop;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\toifname \"veltrano\" accept\n"
            "\t\tip daddr { 203.0.113.7, 198.51.100.20 } accept\n"
            "\t\tip6 daddr { 2001:db8::7 } accept\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "\t}\n"
            "}\n");
  EXPECT_EQ(scripts[2], kRemoveScript);
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f << " left behind";
}

TEST_F(NftKillSwitch, EntriesThatAreNotAddressesOrNamesNeverReachTheScript) {
  ks.SetAllowedIPs({"203.0.113.7 } accept; flush ruleset; {", "example.com", "10.0.0.0/8", "203.0.113.9"});
  ks.SetEnabled(true);
  for (const char* name : {"veltrano\" accept", "veltrano-shadowsocks", "a b", "../x"}) {
    ks.SetVPNInterface(name);
    ASSERT_TRUE(ks.Activate());
    ASSERT_TRUE(ks.Deactivate());
  }
  for (const auto& s : scripts) {
    EXPECT_EQ(s.find("flush"), std::string::npos) << s;
    EXPECT_EQ(s.find("example"), std::string::npos) << s;
    EXPECT_EQ(s.find("10.0.0.0"), std::string::npos) << s;
    EXPECT_EQ(s.find("ifname \"v"), std::string::npos) << s;
    EXPECT_EQ(s.find("a b"), std::string::npos) << s;
  }
  EXPECT_NE(scripts[1].find("ip daddr { 203.0.113.9 } accept"), std::string::npos) << scripts[1];
}

TEST_F(NftKillSwitch, FailedTransactionLeavesNothingToRemove) {
  reply = {"Error: Could not process rule: Operation not permitted", core::Error("exit status 1")};
  ks.SetEnabled(true);
  auto st = ks.Activate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to create kill switch table: exit status 1, output: Error: Could not process rule: Operation not "
            "permitted");
  EXPECT_FALSE(ks.IsActive());
  EXPECT_EQ(scripts.size(), 2u) << "the removal before the add, and no removal after it";
}

}  // namespace
}  // namespace veltrano::firewall
