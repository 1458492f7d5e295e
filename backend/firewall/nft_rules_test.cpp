/*
 * Checks the kill switch driven through the nft backend by reading each rule file a fake executor
 * is asked to pass to nft -f, while that file still exists, and comparing its text with scripts
 * built by the table helper. The cases cover the chain lines each transport and interface produce,
 * widening as a whole new table, adoption of a table left by an earlier run, interface names that
 * must be dropped, and failed transactions. The reply field sets what every command returns, so a
 * single assignment makes all later commands fail.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "firewall/kill_switch.h"
#include "firewall/tests/transports.h"
#include "platform/tests/fake_command_executor.h"

namespace veltrano::firewall {
namespace {

using platform::CommandOutput;
using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

// The nft backend writes its transaction to a file; the fake reads it while nft would run.
class NftKillSwitch : public ::testing::Test {
 protected:
  // The backend unlinks its rule file once nft returns, so the handler must read the file during
  // the call; any other command is only answered.
  void SetUp() override {
    executor->setHandler([this](const core::Context&, const Lines& args) {
      // Guards the recorded scripts and paths in case the switch calls the executor from more than
      // one thread.
      std::lock_guard lock(mu);
      if (args.size() == 3 && args[0] == "nft" && args[1] == "-f") {
        std::ifstream in(args[2]);
        std::ostringstream text;
        text << in.rdbuf();
        scripts.push_back(text.str());
        files.push_back(args[2]);
      }
      // A default CommandOutput carries no error, so every command succeeds unless a test sets
      // reply.
      return reply;
    });
  }

  std::mutex mu;
  Lines scripts, files;
  CommandOutput reply;
  std::shared_ptr<FakeCommandExecutor> executor = std::make_shared<FakeCommandExecutor>();
  // Built after executor, which it shares; the per-case switches in loops reuse the same executor
  // and handler.
  KillSwitch ks{nftRules(executor)};
};

// The removal transaction: declaring the table first lets the delete succeed whether or not the
// table exists.
const std::string kRemoveScript = "table inet veltrano_killswitch\ndelete table inet veltrano_killswitch\n";

// The table with `input`, `forward` and `output` as the lines between each chain's policy and
// the fixed allowances (DHCP, neighbour discovery) that close the host chains.
std::string table(const std::string& input, const std::string& forward, const std::string& output) {
  const std::string nd =
      "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  // The chains come in the order input, forward, output, as the backend's tableScript writes them,
  // and each host chain opens with the loopback rule.
  return "table inet veltrano_killswitch\n"
         "delete table inet veltrano_killswitch\n"
         "table inet veltrano_killswitch {\n"
         "\tchain input {\n"
         "\t\ttype filter hook input priority filter; policy drop;\n"
         "\t\tiifname \"lo\" accept\n" +
         input +
         "\t\tmeta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
         "\t\tmeta nfproto ipv6 udp sport 547 udp dport 546 accept\n" +
         nd +
         "\t}\n"
         "\tchain forward {\n"
         "\t\ttype filter hook forward priority filter; policy drop;\n" +
         forward +
         "\t}\n"
         "\tchain output {\n"
         "\t\ttype filter hook output priority filter; policy drop;\n"
         "\t\toifname \"lo\" accept\n" +
         output +
         "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
         "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n" +
         nd +
         "\t}\n"
         "}\n";
}

// Written with zeros so that the expected rule shows the canonical form 2001:db8::7.
const Transport kIPv6Server{"2001:0db8:0:0::7", 51820, {Protocol::udp}};
const Transport kApi{"172.30.0.1", 8787, {Protocol::tcp}};

TEST_F(NftKillSwitch, OneTransactionEachWayWithEveryAllowance) {
  // A single protocol is written bare and two are written as a set such as { tcp, udp }. The last
  // case has no interface, so the forward chain holds only its drop policy and nothing is
  // forwarded.
  struct Case {
    const char* name;
    std::vector<Transport> transports;
    std::string vpnInterface;
    std::string input, forward, output;
  } cases[] = {
      {"WireGuard: UDP to the server's port",
       {kWireGuard, kApi},
       "veltrano",
       "\t\tiifname \"veltrano\" accept\n"
       "\t\tip saddr 203.0.113.7 meta l4proto udp th sport 51820 accept\n"
       "\t\tip saddr 172.30.0.1 meta l4proto tcp th sport 8787 accept\n",
       "\t\tiifname \"veltrano\" accept\n\t\toifname \"veltrano\" accept\n",
       "\t\toifname \"veltrano\" accept\n"
       "\t\tip daddr 203.0.113.7 meta l4proto udp th dport 51820 accept\n"
       "\t\tip daddr 172.30.0.1 meta l4proto tcp th dport 8787 accept\n"},
      {"Shadowsocks: TCP and UDP to the server's port",
       {kShadowsocks},
       "veltrano-ss",
       "\t\tiifname \"veltrano-ss\" accept\n"
       "\t\tip saddr 198.51.100.20 meta l4proto { tcp, udp } th sport 8388 accept\n",
       "\t\tiifname \"veltrano-ss\" accept\n\t\toifname \"veltrano-ss\" accept\n",
       "\t\toifname \"veltrano-ss\" accept\n"
       "\t\tip daddr 198.51.100.20 meta l4proto { tcp, udp } th dport 8388 accept\n"},
      {"an IPv6 server, in canonical form",
       {kIPv6Server},
       "veltrano",
       "\t\tiifname \"veltrano\" accept\n\t\tip6 saddr 2001:db8::7 meta l4proto udp th sport 51820 accept\n",
       "\t\tiifname \"veltrano\" accept\n\t\toifname \"veltrano\" accept\n",
       "\t\toifname \"veltrano\" accept\n\t\tip6 daddr 2001:db8::7 meta l4proto udp th dport 51820 accept\n"},
      {"nothing but the fixed allowances; nothing is forwarded", {}, "", "", "", ""},
  };
  // Each case activates and deactivates once, so exactly two scripts are expected: the full table,
  // then the removal. Only scripts is cleared per case, so the final check covers every file
  // written.
  for (const auto& c : cases) {
    scripts.clear();
    KillSwitch sw(nftRules(executor));
    ASSERT_TRUE(sw.SetAllowedTransports(c.transports)) << c.name;
    sw.SetVPNInterface(c.vpnInterface);
    sw.SetEnabled(true);
    ASSERT_TRUE(sw.Activate()) << c.name;
    ASSERT_TRUE(sw.Deactivate()) << c.name;
    EXPECT_EQ(scripts, (Lines{table(c.input, c.forward, c.output), kRemoveScript})) << c.name;
  }
  // Every recorded path must be gone, because the backend unlinks its file after nft runs.
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f << " left behind";
}

TEST_F(NftKillSwitch, WideningReplacesTheTableInOneTransaction) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  // Widening an inactive switch writes nothing and, as the later table shows, leaves the list
  // unchanged.
  ASSERT_TRUE(ks.Widen({kShadowsocks}, "veltrano-ss"));
  EXPECT_TRUE(scripts.empty()) << "nothing to widen while inactive";
  ASSERT_TRUE(ks.Activate());
  // The new table lists the transports already set, followed by the new ones in the order given
  // with duplicates skipped: WireGuard, then the API, then Shadowsocks. The interfaces likewise
  // keep veltrano first and add veltrano-ss.
  ASSERT_TRUE(ks.Widen({kApi, kShadowsocks, kWireGuard}, "veltrano-ss"));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1],
            table("\t\tiifname \"veltrano\" accept\n"
                  "\t\tiifname \"veltrano-ss\" accept\n"
                  "\t\tip saddr 203.0.113.7 meta l4proto udp th sport 51820 accept\n"
                  "\t\tip saddr 172.30.0.1 meta l4proto tcp th sport 8787 accept\n"
                  "\t\tip saddr 198.51.100.20 meta l4proto { tcp, udp } th sport 8388 accept\n",
                  "\t\tiifname \"veltrano\" accept\n\t\toifname \"veltrano\" accept\n"
                  "\t\tiifname \"veltrano-ss\" accept\n\t\toifname \"veltrano-ss\" accept\n",
                  "\t\toifname \"veltrano\" accept\n"
                  "\t\toifname \"veltrano-ss\" accept\n"
                  "\t\tip daddr 203.0.113.7 meta l4proto udp th dport 51820 accept\n"
                  "\t\tip daddr 172.30.0.1 meta l4proto tcp th dport 8787 accept\n"
                  "\t\tip daddr 198.51.100.20 meta l4proto { tcp, udp } th dport 8388 accept\n"));
  EXPECT_EQ(ks.GetState(), (KillSwitchState{true, "unexpected_disconnect"}));

  // From here on, every command fails, so nft refuses the widening transaction.
  reply = {"Error: Could not process rule: Operation not permitted", core::Error("exit status 1")};
  auto failed = ks.Widen({{"192.0.2.9", 443, {Protocol::tcp}}}, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "failed to widen kill switch table: exit status 1, output: Error: Could not process rule: Operation not "
            "permitted");
  EXPECT_TRUE(ks.IsActive()) << "a failed widening leaves the block as it was";
}

TEST_F(NftKillSwitch, AdoptsATableLeftByAnEarlierRun) {
  struct Case {
    CommandOutput listing;
    bool adopted;
  } cases[] = {
      {{"table inet veltrano_killswitch {\n}\n", std::nullopt}, true},
      {{"Error: No such file or directory", core::Error("exit status 1")}, false},
  };
  // Adoption runs only nft list. Deactivation then adds the removal transaction for an adopted
  // table and nothing otherwise, giving two calls or one.
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeCommandExecutor>();
    exec->on("nft list table inet veltrano_killswitch", c.listing);
    KillSwitch sw(nftRules(exec));
    EXPECT_EQ(sw.AdoptLeftover(), c.adopted);
    EXPECT_EQ(sw.GetState(), (c.adopted ? KillSwitchState{true, "left_from_previous_run"} : KillSwitchState{}));
    EXPECT_EQ(exec->commandLines(), Lines{"nft list table inet veltrano_killswitch"}) << "adoption changes nothing";
    ASSERT_TRUE(sw.Deactivate());
    EXPECT_EQ(exec->calls().size(), c.adopted ? 2u : 1u) << "only an adopted table is removed";
  }
}

TEST_F(NftKillSwitch, InterfaceNamesThatAreNotNamesNeverReachTheScript) {
  ks.SetEnabled(true);
  // Only wg0 is accepted; the others hold a quote, a space or a slash, or are 16 characters long,
  // which fails the IFNAMSIZ length limit because the name needs room for its terminator.
  for (const char* name : {"wg0", "veltrano\" accept", "a b", "../x", "0123456789abcdef"}) {
    ks.SetVPNInterface(name);
    ASSERT_TRUE(ks.Activate());
    ASSERT_TRUE(ks.Deactivate());
  }
  // Five names, each activated and deactivated, give ten scripts, with the activations at even
  // indices.
  ASSERT_EQ(scripts.size(), 10u);
  EXPECT_NE(scripts[0].find("\t\toifname \"wg0\" accept\n"), std::string::npos) << scripts[0];
  // From index 2 on, each activation used a refused name, so its table must equal one with no
  // interface at all.
  for (size_t i = 2; i < scripts.size(); i += 2) {
    EXPECT_EQ(scripts[i], table("", "", "")) << "no interface rule for a bad name: " << scripts[i];
  }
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
  // nft applies the file as one transaction, so a failed activation makes nothing and no removal
  // script follows it.
  EXPECT_EQ(scripts.size(), 1u) << "one transaction, and no removal after it";
}

}  // namespace
}  // namespace veltrano::firewall
