/*
 * Checks the kill switch driven through the netsh rule backend by recording every command a fake
 * executor receives and comparing the list with the exact netsh lines expected. The helpers
 * rebuild those lines in the backend's order: each activation first deletes every rule name it may
 * create, then adds the two block rules, the fixed allow rules, one allow rule per server protocol
 * and, when an interface is set, the interface rule. The tests cover repeat and concurrent
 * activation, failing block, allow and delete commands, widening, refused transport lists, and the
 * state reported through activation, adoption of leftover rules and deactivation.
 */
#include "firewall/kill_switch.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "firewall/tests/transports.h"
#include "platform/tests/fake_command_executor.h"

namespace veltrano::firewall {
namespace {

using platform::CommandOutput;
using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

// Every expected command starts with this text, which the executor receives as three separate
// arguments.
const std::string kNetsh = "netsh advfirewall firewall ";
const std::string kAddOutbound = kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound dir=out action=block enable=yes";
const std::string kAddInbound = kNetsh + "add rule name=VeltranoVPN_KillSwitch_Inbound dir=in action=block enable=yes";
// Both DHCP rules share one name, so the single DHCP delete in deletesFor removes the pair.
const Lines kAddFixedAllows = {
    kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound_Loopback dir=out action=allow interface=loopback enable=yes",
    kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound_DHCP dir=out action=allow protocol=udp localport=68 "
             "remoteport=67 enable=yes",
    kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound_DHCP dir=out action=allow protocol=udp localport=546 "
             "remoteport=547 enable=yes",
};
const std::string kAddInterface =
    kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound_VPNInterface dir=out action=allow interfacetype=any enable=yes";


// Joins the expected groups in the order given, since every comparison is on the whole ordered
// command list.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Lines deletesFor(const Lines& serverRuleSuffixes) {
  Lines out;
  for (const char* name : {"Outbound", "Inbound", "Outbound_Loopback", "Outbound_DHCP"}) {
    out.push_back(kNetsh + "delete rule name=VeltranoVPN_KillSwitch_" + name);
  }
  for (const auto& s : serverRuleSuffixes) out.push_back(kNetsh + "delete rule name=VeltranoVPN_KillSwitch_Outbound_VPNServer_" + s);
  out.push_back(kNetsh + "delete rule name=VeltranoVPN_KillSwitch_Outbound_VPNInterface");
  return out;
}

// One server rule covers one protocol, so a transport with TCP and UDP yields two rules of the
// same name.
std::string serverRule(const std::string& suffix, const std::string& protocol, const std::string& address, int port) {
  return kNetsh + "add rule name=VeltranoVPN_KillSwitch_Outbound_VPNServer_" + suffix + " dir=out action=allow protocol=" +
         protocol + " remoteip=" + address + " remoteport=" + std::to_string(port) + " enable=yes";
}

class NetshKillSwitch : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandExecutor> executor = std::make_shared<FakeCommandExecutor>();
  // Declared after executor so that the shared executor already exists when the backend is built
  // from it.
  KillSwitch ks{netshRules(executor)};
};

TEST_F(NetshKillSwitch, ActivationAndDeactivationArgumentLists) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard, kShadowsocks}));
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(ks.IsActive());
  // With two server addresses the list opens with seven deletes (indices 0 to 6), then the
  // outbound and inbound blocks (7 and 8), so index 9 is the loopback rule checked next.
  EXPECT_EQ(executor->commandLines(),
            concat({deletesFor({"203_0_113_7", "198_51_100_20"}), {kAddOutbound, kAddInbound}, kAddFixedAllows,
                    {serverRule("203_0_113_7", "udp", "203.0.113.7", 51820),
                     serverRule("198_51_100_20", "tcp", "198.51.100.20", 8388),
                     serverRule("198_51_100_20", "udp", "198.51.100.20", 8388), kAddInterface}}));
  // Each item is its own argument.
  EXPECT_EQ(executor->calls()[9], (Lines{"netsh", "advfirewall", "firewall", "add", "rule",
                                         "name=VeltranoVPN_KillSwitch_Outbound_Loopback", "dir=out", "action=allow",
                                         "interface=loopback", "enable=yes"}));

  // Clearing the record lets the following checks see only what the second activation runs.
  executor->clearCalls();
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(executor->calls().empty()) << "a second activation adds nothing";

  // Deactivation deletes the rules of both listed addresses but leaves the switch enabled.
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_TRUE(ks.IsEnabled());
  EXPECT_EQ(executor->commandLines(), deletesFor({"203_0_113_7", "198_51_100_20"}));

  executor->clearCalls();
  // A second deactivation and a cleanup of an inactive switch must run no command at all.
  ASSERT_TRUE(ks.Deactivate());
  ASSERT_TRUE(ks.Cleanup());
  EXPECT_TRUE(executor->calls().empty()) << "deactivating an inactive switch runs nothing";
}

// Without SetEnabled(true), activation still reports success, yet it creates nothing and the
// switch stays inactive.
TEST_F(NetshKillSwitch, NeverEnabledDoesNothing) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
  ASSERT_TRUE(ks.Activate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_TRUE(executor->calls().empty());
}

// With no interface set there is no interface allow rule, but removal still deletes its name, so
// deletesFor({}) gives five deletes.
TEST_F(NetshKillSwitch, WithoutInterfaceNoInterfaceRuleButItsDeleteStays) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_EQ(executor->commandLines(), concat({deletesFor({}), {kAddOutbound, kAddInbound}, kAddFixedAllows}));
}

// Each case gives the command made to fail, the exact error text and the full command list through
// and after the failure.
TEST_F(NetshKillSwitch, BlockRuleFailures) {
  struct Case {
    std::string failing;
    std::string error;
    Lines commands;
  };
  const std::string denied = "exit status 1, output: The requested operation requires elevation (Run as administrator).";
  const Case cases[] = {
      {kAddOutbound, "failed to create outbound block rule: " + denied, concat({deletesFor({"203_0_113_7"}), {kAddOutbound}})},
      // The outbound rule made a moment before is removed again.
      {kAddInbound, "failed to create inbound block rule: " + denied,
       concat({deletesFor({"203_0_113_7"}), {kAddOutbound, kAddInbound}, deletesFor({"203_0_113_7"})})},
  };
  // A fresh executor and switch per case keep one case's failure and record out of the next. An
  // outbound failure stops after that add; an inbound failure is followed by a full removal, which
  // takes away the outbound block made a moment before. In both cases the switch is inactive,
  // reports the off state and stays enabled.
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeCommandExecutor>();
    exec->on(c.failing, {"The requested operation requires elevation (Run as administrator).", core::Error("exit status 1")});
    KillSwitch sw(netshRules(exec));
    ASSERT_TRUE(sw.SetAllowedTransports({kWireGuard}));
    sw.SetEnabled(true);
    auto st = sw.Activate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(sw.IsActive());
    EXPECT_EQ(sw.GetState(), KillSwitchState{});
    EXPECT_TRUE(sw.IsEnabled());
    EXPECT_EQ(exec->commandLines(), c.commands);
  }
}

// The backend ignores the results of allow rules and deletes, so a failed loopback rule and
// failing deletes still leave an active switch, and RemoveRules and Deactivate still succeed.
TEST_F(NetshKillSwitch, AllowRuleAndDeleteFailuresAreBestEffort) {
  executor->on(kNetsh + "delete", {"No rules match the specified criteria.", core::Error("exit status 1")});
  executor->on(kAddFixedAllows[0], {"", core::Error("exit status 1")});
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(ks.IsActive());
  ASSERT_TRUE(ks.RemoveRules());
  EXPECT_TRUE(ks.IsActive()) << "RemoveRules leaves the flag";
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
}

// Turning the setting off does not lift an active block; the rules stay until Cleanup, which
// deletes only the five fixed names here because no transports were set.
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

// Removal covers the servers of the rules that were made and of the list set since then, so the
// WireGuard address from activation and the Shadowsocks address now set are both deleted, in that
// order.
TEST_F(NetshKillSwitch, RemovalCoversTheRulesMadeAndTheCurrentList) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ASSERT_TRUE(ks.SetAllowedTransports({kShadowsocks}));
  executor->clearCalls();
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_EQ(executor->commandLines(), deletesFor({"203_0_113_7", "198_51_100_20"}));
}

// Widening from WireGuard to WireGuard plus Shadowsocks adds only the Shadowsocks TCP and UDP
// rules and, because no interface was set before, the interface rule; no delete or block rule runs
// again.
TEST_F(NetshKillSwitch, WideningAddsOnlyTheNewAllowRules) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  executor->clearCalls();
  ASSERT_TRUE(ks.Widen({kWireGuard, kShadowsocks}, "veltrano-shadowsocks"));
  EXPECT_EQ(executor->commandLines(), (Lines{serverRule("198_51_100_20", "tcp", "198.51.100.20", 8388),
                                             serverRule("198_51_100_20", "udp", "198.51.100.20", 8388), kAddInterface}));
}

// Four threads activate at once. The command count must equal a single activation with no
// transports: 5 deletes, 2 blocks and 3 fixed allows, 10 in all.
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
  EXPECT_EQ(executor->commandLines().size(), deletesFor({}).size() + 2 + kAddFixedAllows.size());
}

// A list with anything that cannot be a rule is refused whole, before any rule exists, and the
// list before it stays in force.
TEST(KillSwitchTransports, RefusedBeforeArming) {
  // Each case pairs a transport that cannot become a rule with its exact refusal text: a host
  // name, an address followed by other text, a network prefix, an empty address, port 0, port
  // 65536 and an empty protocol list.
  struct Case {
    Transport transport;
    std::string error;
  } cases[] = {
      {{"vpn.example", 51820, {Protocol::udp}}, R"(kill switch allowed transport refused: not a literal IP address: "vpn.example")"},
      {{"203.0.113.7 } accept; flush ruleset; {", 51820, {Protocol::udp}},
       R"(kill switch allowed transport refused: not a literal IP address: "203.0.113.7 } accept; flush ruleset; {")"},
      {{"10.0.0.0/8", 51820, {Protocol::udp}}, R"(kill switch allowed transport refused: not a literal IP address: "10.0.0.0/8")"},
      {{"", 51820, {Protocol::udp}}, R"(kill switch allowed transport refused: not a literal IP address: "")"},
      {{"203.0.113.7", 0, {Protocol::udp}}, "kill switch allowed transport refused: not a valid port for 203.0.113.7: 0"},
      {{"2001:db8::7", 65536, {Protocol::tcp}}, "kill switch allowed transport refused: not a valid port for 2001:db8::7: 65536"},
      {{"203.0.113.7", 51820, {}}, "kill switch allowed transport refused: no protocol for 203.0.113.7 port 51820"},
  };
  // The refused list also holds the valid Shadowsocks transport, so refusing the whole list leaves
  // WireGuard alone in force. With no interface set, the last activation command is the WireGuard
  // server rule, which is what the check reads. Widen must refuse the same transport with the same
  // text.
  for (const auto& c : cases) {
    auto executor = std::make_shared<FakeCommandExecutor>();
    KillSwitch ks(netshRules(executor));
    ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
    auto refused = ks.SetAllowedTransports({kShadowsocks, c.transport});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
    ks.SetEnabled(true);
    ASSERT_TRUE(ks.Activate());
    EXPECT_TRUE(executor->commandLines().back().find("remoteip=203.0.113.7 remoteport=51820") != std::string::npos)
        << "the earlier list stays: " << executor->commandLines().back();
    auto widened = ks.Widen({c.transport}, "");
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error().text(), c.error);
  }
}

// Leading zeros are dropped and zero groups compressed, so 2001:0db8:0:0::07 becomes 2001:db8::7.
TEST(KillSwitchTransports, AddressesAreCanonical) {
  auto checked = checkedTransport({"2001:0db8:0:0::07", 443, {Protocol::tcp}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->address, "2001:db8::7");
}

// The state the page sees, through every way in and out of the block.
TEST_F(NetshKillSwitch, StateFollowsActivationAdoptionAndDeactivation) {
  // A state pairs an engaged flag with a reason text; the default value is the off state.
  const KillSwitchState off{};
  const KillSwitchState dropped{true, "unexpected_disconnect"};
  const KillSwitchState leftover{true, "left_from_previous_run"};
  EXPECT_EQ(ks.GetState(), off);
  ks.SetEnabled(true);
  EXPECT_EQ(ks.GetState(), off) << "armed is not engaged";
  ASSERT_TRUE(ks.Activate());
  EXPECT_EQ(ks.GetState(), dropped);
  EXPECT_FALSE(ks.AdoptLeftover()) << "an active switch adopts nothing";
  EXPECT_EQ(ks.GetState(), dropped);
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_EQ(ks.GetState(), off);

  // A new process: the rules of the killed one are found and kept.
  auto executor2 = std::make_shared<FakeCommandExecutor>();
  // A fresh switch on a fresh executor, whose show command succeeds by default, finds the block
  // rule of an earlier run and takes it over with one show and no add.
  KillSwitch next(netshRules(executor2));
  ASSERT_TRUE(next.AdoptLeftover()) << "a show of an existing rule succeeds";
  EXPECT_EQ(executor2->commandLines(), Lines{kNetsh + "show rule name=VeltranoVPN_KillSwitch_Outbound"});
  EXPECT_EQ(next.GetState(), leftover);
  EXPECT_TRUE(next.IsActive());
  // Activating an adopted switch runs nothing more and keeps the leftover reason.
  ASSERT_TRUE(next.Activate());
  EXPECT_EQ(next.GetState(), leftover) << "already blocking; the reason stays";
  executor2->clearCalls();
  ASSERT_TRUE(next.Deactivate());
  EXPECT_EQ(next.GetState(), off);
  EXPECT_EQ(executor2->commandLines(), deletesFor({}));

  // Here the show fails, as netsh does when no rule has that name, so nothing is adopted and the
  // state stays off.
  auto executor3 = std::make_shared<FakeCommandExecutor>();
  executor3->on(kNetsh + "show", {"No rules match the specified criteria.", core::Error("exit status 1")});
  KillSwitch clean(netshRules(executor3));
  EXPECT_FALSE(clean.AdoptLeftover());
  EXPECT_EQ(clean.GetState(), off);
}

}  // namespace
}  // namespace veltrano::firewall
