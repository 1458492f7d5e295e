#include "firewall/kill_switch.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "firewall/tests/transports.h"
#include "platform/tests/fake_wfp.h"

namespace veltrano::firewall {
namespace {

using platform::FakeWfpEngine;

// What the kill switch decides, over the filtering engine's fake; the filter sets themselves are
// in wfp_rules_test.cpp.
class KillSwitchTest : public ::testing::Test {
 protected:
  bool blocking() const { return engine->sublayer(kKillSwitchSublayer.key).has_value(); }

  std::shared_ptr<FakeWfpEngine> engine = std::make_shared<FakeWfpEngine>();
  KillSwitch ks{wfpRules(engine)};
};

TEST_F(KillSwitchTest, ActivatesOnceAndDeactivatesOnce) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard, kShadowsocks}));
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  EXPECT_TRUE(ks.IsActive());
  EXPECT_TRUE(blocking());
  EXPECT_EQ(engine->transactions(), 1);

  ASSERT_TRUE(ks.Activate());
  EXPECT_EQ(engine->transactions(), 1) << "a second activation changes nothing";

  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_TRUE(ks.IsEnabled());
  EXPECT_FALSE(blocking());
  EXPECT_EQ(engine->transactions(), 2);

  ASSERT_TRUE(ks.Deactivate());
  ASSERT_TRUE(ks.Cleanup());
  EXPECT_EQ(engine->transactions(), 2) << "deactivating an inactive switch changes nothing";
}

TEST_F(KillSwitchTest, NeverEnabledDoesNothing) {
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
  ASSERT_TRUE(ks.Activate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_EQ(engine->transactions(), 0);
}

TEST_F(KillSwitchTest, AFailedActivationStaysArmed) {
  engine->failOn("addFilter");
  ks.SetEnabled(true);
  ASSERT_FALSE(ks.Activate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_EQ(ks.GetState(), KillSwitchState{});
  EXPECT_TRUE(ks.IsEnabled());
  EXPECT_FALSE(blocking());
  ASSERT_TRUE(ks.Activate()) << "the next try starts afresh";
  EXPECT_TRUE(blocking());
}

TEST_F(KillSwitchTest, DisablingWhileActiveKeepsTheBlockUntilDeactivate) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ks.SetEnabled(false);
  EXPECT_TRUE(ks.IsActive());
  EXPECT_TRUE(blocking());
  ASSERT_TRUE(ks.Cleanup());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_FALSE(blocking());
}

TEST_F(KillSwitchTest, RemoveRulesLeavesTheFlag) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  ASSERT_TRUE(ks.RemoveRules());
  EXPECT_FALSE(blocking());
  EXPECT_TRUE(ks.IsActive()) << "RemoveRules leaves the flag";
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
}

TEST_F(KillSwitchTest, WideningWhileInactiveDoesNothing) {
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Widen({kWireGuard}, "veltrano"));
  EXPECT_EQ(engine->transactions(), 0);
  EXPECT_FALSE(blocking());
}

TEST_F(KillSwitchTest, ConcurrentActivationsBlockOnce) {
  ks.SetEnabled(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(ks.Activate());
      EXPECT_TRUE(ks.IsActive());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine->transactions(), 1);
}

// A list with anything that cannot be a rule is refused whole, before any rule exists, and the
// list before it stays in force.
TEST(KillSwitchTransports, RefusedBeforeArming) {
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
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeWfpEngine>();
    KillSwitch ks(wfpRules(engine));
    ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
    auto refused = ks.SetAllowedTransports({kShadowsocks, c.transport});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
    ks.SetEnabled(true);
    ASSERT_TRUE(ks.Activate());
    std::vector<std::string> servers;
    for (const auto& f : engine->filters(kKillSwitchSublayer.key)) {
      for (const auto& cond : f.conditions) {
        if (cond.field == platform::wfp::Field::remoteAddress) servers.push_back(cond.address);
      }
    }
    EXPECT_EQ(servers, (std::vector<std::string>{"203.0.113.7", "203.0.113.7"})) << "the earlier list stays";
    auto widened = ks.Widen({c.transport}, "");
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error().text(), c.error);
  }
}

TEST(KillSwitchTransports, AddressesAreCanonical) {
  auto checked = checkedTransport({"2001:0db8:0:0::07", 443, {Protocol::tcp}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->address, "2001:db8::7");
}

// The state the page sees, through every way in and out of the block.
TEST_F(KillSwitchTest, StateFollowsActivationAdoptionAndDeactivation) {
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

  // A new process over the same system: the block of the killed one is found and kept.
  KillSwitch next(wfpRules(engine));
  ASSERT_TRUE(next.AdoptLeftover());
  EXPECT_EQ(next.GetState(), leftover);
  EXPECT_TRUE(next.IsActive());
  next.SetEnabled(true);
  ASSERT_TRUE(next.Activate());
  EXPECT_EQ(next.GetState(), leftover) << "already blocking; the reason stays";
  ASSERT_TRUE(next.Deactivate());
  EXPECT_EQ(next.GetState(), off);
  EXPECT_FALSE(blocking());

  KillSwitch clean(wfpRules(engine));
  EXPECT_FALSE(clean.AdoptLeftover());
  EXPECT_EQ(clean.GetState(), off);
}

}  // namespace
}  // namespace veltrano::firewall
