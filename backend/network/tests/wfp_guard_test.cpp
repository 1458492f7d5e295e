/*
 * Tests the Windows guard, built from WFP filters in a fake engine: which filters a guard spec
 * yields, and how the Windows backend adds, replaces and removes them in its sublayer. Each filter
 * is described as one line of direction and family, weight, action and conditions, and lists are
 * sorted so filter order does not count. Permits weigh 8 and blocks 0, so a permit wins where both
 * match. Protocols 17, 6 and 58 are UDP, TCP and ICMPv6. Failures injected into the engine must
 * leave the sublayer as it was.
 */
#include "network/wfp_guard.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "network/system_network.h"
#include "network/tests/fake_route_changes.h"
#include "platform/tests/fake_command_executor.h"
#include "platform/tests/fake_wfp.h"

namespace veltrano::network {
namespace {

using Lines = std::vector<std::string>;

// The index the fake engine gives "veltrano"; filters bound to the tunnel show it as interface=7.
constexpr uint64_t kDevice = 7;

// Sorted, so comparisons ignore the order in which filters were built.
Lines described(const std::vector<platform::wfp::Filter>& filters) {
  Lines out;
  for (const auto& f : filters) out.push_back(platform::describeFilter(f));
  std::ranges::sort(out);
  return out;
}

Lines sorted(Lines lines) {
  std::ranges::sort(lines);
  return lines;
}

// Every guard has these, each family: loopback passes, DNS elsewhere is blocked.
const Lines kAlways = {
    "out4 w8 permit loopback",
    "out4 w0 block protocol=17 remote-port=53",
    "out4 w0 block protocol=6 remote-port=53 remote-port=853",
    "out6 w8 permit loopback",
    "out6 w0 block protocol=17 remote-port=53",
    "out6 w0 block protocol=6 remote-port=53 remote-port=853",
};

// IPv6 blocked, arriving and leaving, but for the link's own needs.
const Lines kIPv6Blocked = {
    "out6 w8 permit protocol=58 local-port=133 local-port=134 local-port=135 local-port=136",
    "out6 w8 permit protocol=17 local-port=546 remote-port=547",
    "out6 w0 block",
    "in6 w8 permit loopback",
    "in6 w8 permit protocol=58 local-port=133 local-port=134 local-port=135 local-port=136",
    "in6 w8 permit protocol=17 local-port=546 remote-port=547",
    "in6 w0 block",
};

// Concatenates the groups and sorts the result, so a case can list its filters as named parts.
Lines with(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return sorted(out);
}

TEST(WfpGuard, FilterSets) {
  struct Case {
    const char* name;
    GuardSpec guard;
    std::optional<uint64_t> device;
    Lines filters;
  };
  // fd00::0001 is expected as fd00::1, so addresses are printed canonically. An IPv6 server is
  // permitted both ways and an IPv4 server outbound only. With no DNS list, DNS through the tunnel
  // may reach any address in both families. Without a device no DNS permit appears at all, and
  // texts that are not addresses are dropped.
  const Case cases[] = {
      {"DNS servers of both families, IPv6 carried",
       {"veltrano", "203.0.113.7", {"10.64.0.1", "fd00::0001"}, false},
       kDevice,
       with({kAlways,
             {"out4 w8 permit address=203.0.113.7",
              "out4 w8 permit interface=7 protocol=17 remote-port=53 address=10.64.0.1",
              "out4 w8 permit interface=7 protocol=6 remote-port=53 remote-port=853 address=10.64.0.1",
              "out6 w8 permit interface=7 protocol=17 remote-port=53 address=fd00::1",
              "out6 w8 permit interface=7 protocol=6 remote-port=53 remote-port=853 address=fd00::1"}})},
      {"IPv4 DNS only, IPv6 blocked: no IPv6 DNS passes, even through the tunnel",
       {"veltrano", "203.0.113.7", {"10.64.0.1"}, true},
       kDevice,
       with({kAlways, kIPv6Blocked,
             {"out4 w8 permit address=203.0.113.7",
              "out4 w8 permit interface=7 protocol=17 remote-port=53 address=10.64.0.1",
              "out4 w8 permit interface=7 protocol=6 remote-port=53 remote-port=853 address=10.64.0.1"}})},
      {"no DNS servers: any server through the tunnel; an IPv6 server passes both ways",
       {"veltrano", "2001:db8::7", {}, true},
       kDevice,
       with({kAlways, kIPv6Blocked,
             {"out6 w8 permit address=2001:db8::7", "in6 w8 permit address=2001:db8::7",
              "out4 w8 permit interface=7 protocol=17 remote-port=53",
              "out4 w8 permit interface=7 protocol=6 remote-port=53 remote-port=853",
              "out6 w8 permit interface=7 protocol=17 remote-port=53",
              "out6 w8 permit interface=7 protocol=6 remote-port=53 remote-port=853"}})},
      {"tunnel device not found: DNS passes nowhere; what is not an address is left out",
       {"veltrano", "not an address", {"resolver.example"}, false},
       std::nullopt,
       sorted(kAlways)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filters = guardFilters(c.guard, c.device);
    EXPECT_EQ(described(filters), c.filters);
    // In every filter of every case the weight follows the action alone.
    for (const auto& f : filters) {
      EXPECT_EQ(f.weight, f.action == platform::wfp::Action::permit ? 8 : 0) << "permits outweigh blocks: " << f.name;
    }
  }
}

struct GuardFixture {
  // Only "veltrano" is known to the fake engine, as index 7; other names stay unknown.
  GuardFixture() { engine->addInterface("veltrano", kDevice); }

  Lines filters() const { return platform::describeFilters(*engine, kGuardSublayer.key); }
  // The guard counts as present while its sublayer exists.
  bool present() const { return engine->sublayer(kGuardSublayer.key).has_value(); }

  std::shared_ptr<platform::FakeWfpEngine> engine = std::make_shared<platform::FakeWfpEngine>();
  std::shared_ptr<platform::FakeCommandExecutor> executor = std::make_shared<platform::FakeCommandExecutor>();
  testing::FakeRouteChanges routeChanges;
  // Declared last because members are initialized in order and it needs the executor, the route
  // watch and the engine.
  std::unique_ptr<SystemNetwork> network = windowsNetwork(commandsOf(executor), routeChanges.watch(), engine);
};

const GuardSpec kGuard{"veltrano", "203.0.113.7", {"10.64.0.1"}, true};

// Added, replaced (a guard a killed client left is not doubled), removed; a guard left by a killed
// client is removed with the leftovers at the next start. No command line is run for it.
TEST(WfpGuard, AddReplaceRemoveAndLeftovers) {
  GuardFixture f;
  ASSERT_TRUE(f.network->addGuard(kGuard));
  EXPECT_EQ(f.filters(), described(guardFilters(kGuard, kDevice)));
  ASSERT_TRUE(f.network->addGuard({"veltrano", "198.51.100.20", {}, false}));
  EXPECT_EQ(f.filters(), described(guardFilters({"veltrano", "198.51.100.20", {}, false}, kDevice)));
  f.network->removeGuard();
  EXPECT_FALSE(f.present());
  EXPECT_TRUE(f.filters().empty());
  f.network->removeGuard();  // nothing there: no error

  ASSERT_TRUE(f.network->addGuard(kGuard));
  // A second backend on the same engine stands for the next start of the client.
  auto next = windowsNetwork(commandsOf(f.executor), f.routeChanges.watch(), f.engine);
  next->removeLeftovers();
  EXPECT_FALSE(f.present());
  // Both backends share the executor, so this covers every command from either one.
  EXPECT_TRUE(f.executor->calls().empty());
}

TEST(WfpGuard, UnknownDeviceBlocksDNSEverywhere) {
  GuardFixture f;
  // An unknown device still succeeds, with the device-less set that blocks DNS everywhere.
  ASSERT_TRUE(f.network->addGuard({"veltrano-gone", "203.0.113.7", {"10.64.0.1"}, false}));
  EXPECT_EQ(f.filters(), described(guardFilters({"veltrano-gone", "203.0.113.7", {"10.64.0.1"}, false}, std::nullopt)));
}

// A failed change leaves what was there before, whole.
TEST(WfpGuard, AFailedChangeLeavesTheEarlierState) {
  GuardFixture f;
  // Injects an addFilter failure partway through the set. The error names the filter that failed,
  // and afterward no sublayer is left.
  f.engine->failOn("addFilter", 4);
  auto added = f.network->addGuard(kGuard);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "failed to add the connected guard: cannot add filter \"Veltrano connected guard: permit DNS over TCP and TLS "
            "through the tunnel (outbound IPv4)\": addFilter failed (injected)");
  EXPECT_FALSE(f.present());

  ASSERT_TRUE(f.network->addGuard(kGuard));
  Lines before = f.filters();
  // With deleteSublayer failing, removeGuard keeps every filter and leaves no open transaction.
  f.engine->failOn("deleteSublayer");
  f.network->removeGuard();
  EXPECT_EQ(f.filters(), before);
  EXPECT_FALSE(f.engine->inTransaction());
}

}  // namespace
}  // namespace veltrano::network
