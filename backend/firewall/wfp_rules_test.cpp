/*
 * Drives KillSwitch over the WFP backend against a fake engine, shared by every switch a test
 * makes, and compares the sublayer's filters, rendered as text lines by describeFilters, with sets
 * built from kFixed plus server and interface permits. The fake maps adapter aliases to LUIDs, can
 * be made to fail a named call at a given count, and reports whether a transaction is still open.
 * Tests that simulate a crash build a second switch over the same engine, so the first one's
 * persistent filters are what the second finds.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "firewall/kill_switch.h"
#include "firewall/tests/transports.h"
#include "platform/tests/fake_wfp.h"

namespace veltrano::firewall {
namespace {

using platform::FakeWfpEngine;
using Lines = std::vector<std::string>;

// LUIDs the fake reports for the two adapters; interfacePermits renders them as interface=7 and
// interface=9.
constexpr uint64_t kWireGuardLuid = 7, kShadowsocksLuid = 9;
// IPv6 counterpart of kWireGuard: filterSet puts a transport only in the layers of its own family,
// so it yields in6 and out6 lines and nothing in the IPv4 layers.
const Transport kWireGuardIPv6{"2001:db8::7", 51820, {Protocol::udp}};

// What every block holds, whatever it admits besides.
const Lines kFixed = {
    "in4 w0 block",
    "in4 w8 permit loopback",
    "in4 w8 permit protocol=17 local-port=68 remote-port=67",
    "in6 w0 block",
    "in6 w8 permit loopback",
    "in6 w8 permit protocol=17 local-port=546 remote-port=547",
    "in6 w8 permit protocol=58 local-port=133 local-port=134 local-port=135 local-port=136",
    "out4 w0 block",
    "out4 w8 permit loopback",
    "out4 w8 permit protocol=17 local-port=68 remote-port=67",
    "out6 w0 block",
    "out6 w8 permit loopback",
    "out6 w8 permit protocol=17 local-port=546 remote-port=547",
    "out6 w8 permit protocol=58 local-port=133 local-port=134 local-port=135 local-port=136",
};

// One permit per layer for the adapter; the order here does not matter because block() sorts.
Lines interfacePermits(uint64_t luid) {
  Lines out;
  for (const char* layer : {"in4", "in6", "out4", "out6"}) out.push_back(fmt::format("{} w8 permit interface={}", layer, luid));
  return out;
}

// A server gets permits only in its family's inbound and outbound layers, with one protocol
// condition per protocol, so Shadowsocks carries two.
const Lines kWireGuardPermits = {
    "in4 w8 permit address=203.0.113.7 protocol=17 remote-port=51820",
    "out4 w8 permit address=203.0.113.7 protocol=17 remote-port=51820",
};
const Lines kShadowsocksPermits = {
    "in4 w8 permit address=198.51.100.20 protocol=6 protocol=17 remote-port=8388",
    "out4 w8 permit address=198.51.100.20 protocol=6 protocol=17 remote-port=8388",
};
const Lines kWireGuardIPv6Permits = {
    "in6 w8 permit address=2001:db8::7 protocol=17 remote-port=51820",
    "out6 w8 permit address=2001:db8::7 protocol=17 remote-port=51820",
};

// The whole expected set: the fixed filters plus each group, sorted so the expectation has one
// order whatever order the groups are passed in.
Lines block(std::initializer_list<Lines> extras) {
  Lines out = kFixed;
  for (const auto& e : extras) out.insert(out.end(), e.begin(), e.end());
  std::ranges::sort(out);
  return out;
}

class WfpKillSwitch : public ::testing::Test {
 protected:
  // Both adapters are known before each test so the backend can resolve their aliases; an alias
  // not registered here gets no permit.
  void SetUp() override {
    engine->addInterface("veltrano", kWireGuardLuid);
    engine->addInterface("veltrano-shadowsocks", kShadowsocksLuid);
  }

  Lines filters() const { return platform::describeFilters(*engine, kKillSwitchSublayer.key); }
  // Whether the sublayer itself exists, apart from its filters: after lifting it must be gone, not
  // merely empty.
  bool sublayerPresent() const { return engine->sublayer(kKillSwitchSublayer.key).has_value(); }

  std::shared_ptr<FakeWfpEngine> engine = std::make_shared<FakeWfpEngine>();
};

// The filters on the system after each step of a life: armed, blocked after a drop, reconnecting
// under the block, adopted by the next process after a crash, and lifted.
TEST_F(WfpKillSwitch, FilterSetOfEachState) {
  // Held by pointer so the crash step can destroy the first switch without Deactivate while its
  // filters stay in the shared engine.
  auto first = std::make_unique<KillSwitch>(wfpRules(engine));
  std::unique_ptr<KillSwitch> next;
  struct Step {
    const char* state;
    std::function<void()> run;
    bool present;
    Lines filters;
  };
  // The steps run in order over one engine, so each expected set is what the step does to the
  // previous one; arming and enabling alone add no sublayer.
  const Step steps[] = {
      {"armed",
       [&] {
         ASSERT_TRUE(first->SetAllowedTransports({kWireGuard, kWireGuardIPv6}));
         first->SetVPNInterface("veltrano");
         first->SetEnabled(true);
       },
       false, {}},
      {"blocked after a drop", [&] { ASSERT_TRUE(first->Activate()); }, true,
       block({kWireGuardPermits, kWireGuardIPv6Permits, interfacePermits(kWireGuardLuid)})},
      {"reconnecting with the other protocol",
       [&] { ASSERT_TRUE(first->Widen({kShadowsocks}, "veltrano-shadowsocks")); }, true,
       block({kWireGuardPermits, kWireGuardIPv6Permits, kShadowsocksPermits, interfacePermits(kWireGuardLuid),
              interfacePermits(kShadowsocksLuid)})},
      {"adopted after a crash",
       [&] {
         first.reset();  // killed: nothing is removed
         next = std::make_unique<KillSwitch>(wfpRules(engine));
         // The adopting switch has no transports of its own, so its later Widen with WireGuard
         // replaces the leftover wider set with WireGuard permits only, instead of adding to it.
         ASSERT_TRUE(next->AdoptLeftover());
         EXPECT_EQ(next->GetState(), (KillSwitchState{true, kReasonLeftFromPreviousRun}));
       },
       true,
       block({kWireGuardPermits, kWireGuardIPv6Permits, kShadowsocksPermits, interfacePermits(kWireGuardLuid),
              interfacePermits(kShadowsocksLuid)})},
      {"a new connection under the adopted block",
       [&] { ASSERT_TRUE(next->Widen({kWireGuard}, "veltrano")); }, true,
       block({kWireGuardPermits, interfacePermits(kWireGuardLuid)})},
      {"lifted", [&] { ASSERT_TRUE(next->Deactivate()); }, false, {}},
  };
  // After every step no transaction may be left open, whether the change committed or not.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    step.run();
    EXPECT_EQ(sublayerPresent(), step.present);
    EXPECT_EQ(filters(), step.filters);
    EXPECT_FALSE(engine->inTransaction());
  }
  EXPECT_EQ(engine->sublayer(kKillSwitchSublayer.key), std::nullopt);
  EXPECT_TRUE(engine->providerAdded()) << "the provider stays for the next block";
}

// The block is one object in the engine: adding it again replaces it rather than doubling it,
// whether this process or a killed one made it.
TEST_F(WfpKillSwitch, ActivationReplacesALeftoverBlock) {
  KillSwitch killed(wfpRules(engine));
  ASSERT_TRUE(killed.SetAllowedTransports({kShadowsocks}));
  killed.SetEnabled(true);
  ASSERT_TRUE(killed.Activate());

  KillSwitch next(wfpRules(engine));
  ASSERT_TRUE(next.SetAllowedTransports({kWireGuard}));
  next.SetEnabled(true);
  ASSERT_TRUE(next.Activate());
  EXPECT_EQ(filters(), block({kWireGuardPermits}));
  // The reason is an unexpected disconnect, not a leftover, because this switch activated afresh
  // instead of adopting; the Shadowsocks permits of the earlier block are gone from the set.
  EXPECT_EQ(next.GetState(), (KillSwitchState{true, kReasonUnexpectedDisconnect}));
}

// An adapter the system does not know (gone with the dropped connection) gets no permit; the block
// is still made, and a later widening finds the adapter once it exists.
TEST_F(WfpKillSwitch, MissingAdapterGetsNoPermit) {
  // No transports, only an adapter alias the engine does not know.
  KillSwitch ks(wfpRules(engine));
  ks.SetVPNInterface("veltrano-gone");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  // The failed lookup is logged, not returned, so activation succeeds with the fixed filters only.
  EXPECT_EQ(filters(), block({}));
  engine->addInterface("veltrano-gone", 42);
  // Widen adds no transport; the backend resolves every alias again on each call, so the
  // now-registered adapter gets its permits.
  ASSERT_TRUE(ks.Widen({}, "veltrano-gone"));
  EXPECT_EQ(filters(), block({interfacePermits(42)}));
}

// Whichever engine call fails, the transaction is aborted: the system keeps exactly what it had,
// nothing or the block before, never a part of the new set.
TEST_F(WfpKillSwitch, AFailingCallLeavesNothingHalfMade) {
  struct Case {
    std::string call;
    int nth;
    std::string error;
  };
  // For example, with only kWireGuard the third filter added is the outbound IPv4 server permit,
  // after the outbound IPv4 block and loopback permit, hence that name in the addFilter case.
  const Case cases[] = {
      {"begin", 1, "failed to put the kill switch filters in place: cannot begin a filtering transaction: begin failed (injected)"},
      {"addProvider", 1, "failed to put the kill switch filters in place: cannot add the provider: addProvider failed (injected)"},
      {"hasSublayer", 1, "failed to put the kill switch filters in place: cannot look up the sublayer: hasSublayer failed (injected)"},
      {"addSublayer", 1, "failed to put the kill switch filters in place: cannot add the sublayer: addSublayer failed (injected)"},
      {"filtersIn", 1, "failed to put the kill switch filters in place: cannot list the filters of the sublayer: filtersIn failed (injected)"},
      {"deleteFilter", 3, "failed to put the kill switch filters in place: cannot delete filter 3: deleteFilter failed (injected)"},
      {"addFilter", 3,
       "failed to put the kill switch filters in place: cannot add filter \"Veltrano kill switch: permit server 203.0.113.7 port "
       "51820 (outbound IPv4)\": addFilter failed (injected)"},
      {"commit", 1, "failed to put the kill switch filters in place: cannot commit the filtering transaction: commit failed (injected)"},
  };
  for (bool earlierBlock : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.call + (earlierBlock ? " over an earlier block" : " on a clean system"));
      // The filter ids in the error count from the fake's start, so each case gets a fresh one.
      auto fresh = std::make_shared<FakeWfpEngine>();
      Lines before;
      if (earlierBlock) {
        KillSwitch killed(wfpRules(fresh));
        ASSERT_TRUE(killed.SetAllowedTransports({kShadowsocks}));
        killed.SetEnabled(true);
        ASSERT_TRUE(killed.Activate());
        before = platform::describeFilters(*fresh, kKillSwitchSublayer.key);
      }
      fresh->failOn(c.call, c.nth);
      KillSwitch ks(wfpRules(fresh));
      ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard}));
      ks.SetEnabled(true);
      auto added = ks.Activate();
      // Over an earlier block the sublayer already exists, so addSublayer is never called; on a
      // clean system there are no old filters, so nothing is listed or deleted.
      bool appliesHere = earlierBlock ? c.call != "addSublayer" : c.call != "filtersIn" && c.call != "deleteFilter";
      if (!appliesHere) {
        // The call is not made on this path: the block goes in.
        ASSERT_TRUE(added);
        EXPECT_EQ(platform::describeFilters(*fresh, kKillSwitchSublayer.key), block({kWireGuardPermits}));
        continue;
      }
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().text(), c.error);
      EXPECT_FALSE(ks.IsActive());
      EXPECT_FALSE(fresh->inTransaction());
      // The sublayer exists afterwards exactly when it existed before: the aborted transaction
      // takes back an added sublayer too.
      EXPECT_EQ(fresh->sublayer(kKillSwitchSublayer.key).has_value(), earlierBlock);
      EXPECT_EQ(platform::describeFilters(*fresh, kKillSwitchSublayer.key), before);
    }
  }
}

// Within the sublayer the heaviest matching filter decides: every permit must outweigh every block
// in every set, or the block would hold back what it admits.
TEST_F(WfpKillSwitch, EveryPermitOutweighsEveryBlock) {
  KillSwitch ks(wfpRules(engine));
  ASSERT_TRUE(ks.SetAllowedTransports({kWireGuard, kShadowsocks, kWireGuardIPv6}));
  ks.SetVPNInterface("veltrano");
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  // Widening adds the second adapter, so the checked set holds every kind of permit: IPv4 and IPv6
  // servers, two interfaces and the fixed ones.
  ASSERT_TRUE(ks.Widen({}, "veltrano-shadowsocks"));
  int lightestPermit = 16, heaviestBlock = -1, blocks = 0;
  for (const auto& f : engine->filters(kKillSwitchSublayer.key)) {
    EXPECT_FALSE(f.name.empty());
    if (f.action == platform::wfp::Action::block) {
      heaviestBlock = std::max<int>(heaviestBlock, f.weight);
      EXPECT_TRUE(f.conditions.empty()) << "a block matches everything: " << f.name;
      ++blocks;
    } else {
      lightestPermit = std::min<int>(lightestPermit, f.weight);
    }
  }
  EXPECT_EQ(blocks, 4) << "one block per layer: outbound and inbound, IPv4 and IPv6";
  EXPECT_GT(lightestPermit, heaviestBlock);
  EXPECT_EQ(kKillSwitchSublayer.weight, 0xffff) << "consulted before any other sublayer";
}

// AdoptLeftover reports false both when no sublayer exists and when the lookup itself fails;
// present() logs the error and answers no, so the state stays the default, not engaged.
TEST_F(WfpKillSwitch, NoBlockToAdoptOrAnUnreachableEngine) {
  KillSwitch ks(wfpRules(engine));
  EXPECT_FALSE(ks.AdoptLeftover());
  engine->failOn("hasSublayer");
  EXPECT_FALSE(ks.AdoptLeftover()) << "an engine that cannot be asked reports no block";
  EXPECT_EQ(ks.GetState(), KillSwitchState{});
}

TEST_F(WfpKillSwitch, RemovalIsBestEffortAndNeverFails) {
  KillSwitch ks(wfpRules(engine));
  ks.SetEnabled(true);
  ASSERT_TRUE(ks.Activate());
  engine->failOn("deleteSublayer");
  // Deactivate succeeds though the deletion failed, because remove only logs; the switch then
  // counts as inactive while the block stays in the engine.
  ASSERT_TRUE(ks.Deactivate());
  EXPECT_FALSE(ks.IsActive());
  EXPECT_EQ(filters(), block({})) << "the failed removal was rolled back whole";
  // This second removal clears the sublayer, so only the first deleteSublayer call was made to
  // fail.
  ASSERT_TRUE(ks.RemoveRules());
  EXPECT_FALSE(sublayerPresent());
}

}  // namespace
}  // namespace veltrano::firewall
