/*
 * Checks FlowTable, which records each connection by its client and remote endpoints and gives it
 * a distinct virtual peer, findable in both directions. expire sweeps flows out. After release, a
 * flow stays for kLinger so late packets still map to it. A flow never marked accepted goes once
 * kHandshakeLimit has passed since it was opened. The tests pass explicit clock times to open,
 * release and expire, so each boundary is checked exactly.
 */
#include "tun2socks/flow_table.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrano::tun2socks {
namespace {

TEST(FlowTable, MapsBothWaysAndOutlivesTheConnection) {
  FlowTable table;
  const Endpoint client{0xC0A87B01, 40000}, remote{0x0A000002, 80};
  Flow* flow = table.open(client, remote, FlowTable::Clock::now());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(table.find(client, remote), flow);
  EXPECT_EQ(table.find_virtual(flow->virtual_peer), flow);
  EXPECT_NE(flow->virtual_peer.port, 0);

  const auto start = FlowTable::Clock::now();
  const Endpoint peer = flow->virtual_peer;
  table.release(*flow, start);
  // One second before kLinger the mapping is still there. At exactly kLinger after the release it
  // is gone from both lookups, so the bound is inclusive.
  table.expire(start + FlowTable::kLinger - std::chrono::seconds(1));
  EXPECT_EQ(table.find_virtual(peer), flow) << "the stack may still retransmit";
  table.expire(start + FlowTable::kLinger);
  EXPECT_EQ(table.find_virtual(peer), nullptr);
  EXPECT_EQ(table.find(client, remote), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

TEST(FlowTable, ANewFlowOnTheSameEndpointsGetsAFreshVirtualPeer) {
  FlowTable table;
  const Endpoint client{0xC0A87B01, 40000}, remote{0x0A000002, 80};
  Flow* old = table.open(client, remote, FlowTable::Clock::now());
  const Endpoint old_peer = old->virtual_peer;
  table.release(*old, FlowTable::Clock::now());
  // Opening the same client and remote after a release makes a new flow; it does not revive the
  // old one.
  Flow* fresh = table.open(client, remote, FlowTable::Clock::now());
  // Marked accepted so the later sweep cannot drop it as an unfinished handshake, which leaves the
  // old flow's linger as the only thing under test.
  fresh->accepted = true;
  EXPECT_NE(fresh->virtual_peer, old_peer);
  EXPECT_EQ(table.find(client, remote), fresh);
  EXPECT_EQ(table.find_virtual(old_peer), old) << "the old mapping serves the stack until it expires";
  table.expire(FlowTable::Clock::now() + FlowTable::kLinger);
  EXPECT_EQ(table.find(client, remote), fresh) << "expiring the old flow leaves the new one";
}

TEST(FlowTable, AFlowWhoseHandshakeNeverCompletesIsForgotten) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool accepted;
    bool released;
    FlowTable::Clock::duration at;  // when the table is swept, after the open
    bool present;
  };
  // An unaccepted flow lasts until kHandshakeLimit and is gone at that moment. Acceptance lifts
  // the limit, and a released flow follows the linger rule instead.
  const Case cases[] = {
      {"a SYN and nothing more, before the limit", false, false, FlowTable::kHandshakeLimit - 1s, true},
      {"a SYN and nothing more, at the limit", false, false, FlowTable::kHandshakeLimit, false},
      {"accepted: the connection outlives the limit", true, false, FlowTable::kHandshakeLimit + 1h, true},
      {"released before the limit: it lingers", false, true, FlowTable::kHandshakeLimit, true},
  };
  for (const auto& c : cases) {
    FlowTable table;
    // A zero time point, so each case's sweep happens at exactly start plus its offset.
    const FlowTable::Clock::time_point start{};
    Flow* flow = table.open({0xC0A87B01, 40000}, {0x0A000002, 80}, start);
    const Endpoint peer = flow->virtual_peer;
    flow->accepted = c.accepted;
    if (c.released) table.release(*flow, start);
    table.expire(start + c.at);
    EXPECT_EQ(table.find_virtual(peer) != nullptr, c.present) << c.name;
    EXPECT_EQ(table.size(), c.present ? 1u : 0u) << c.name;
  }
}

TEST(FlowTable, VirtualPeersAreDistinctAndNeverPortZero) {
  FlowTable table;
  std::set<std::uint64_t> seen;
  for (std::uint16_t port = 1; port <= 3000; ++port) {
    Flow* flow = table.open({0xC0A87B01, port}, {0x0A000002, 443}, FlowTable::Clock::now());
    ASSERT_NE(flow, nullptr);
    EXPECT_NE(flow->virtual_peer.port, 0);
    // Address and port are packed into one 64-bit key. A failed insert means two of the 3000 flows
    // shared a virtual peer.
    EXPECT_TRUE(seen.insert(std::uint64_t{flow->virtual_peer.address} << 16 | flow->virtual_peer.port).second);
  }
}

}  // namespace
}  // namespace veltrano::tun2socks
