#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "firewall/kill_switch.h"
#include "platform/fake_command_executor.h"

namespace veltrano::firewall {
namespace {

using platform::CommandOutput;
using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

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
