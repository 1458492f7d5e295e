#include "engine/gso_refusals.h"

#include <gtest/gtest.h>

namespace veltrano::engine {
namespace {

// A refusal holds for its path (address and port, whatever the local source) and segment size
// only, and lapses after the retry interval, so that batching comes back when the path allows it.
TEST(GsoRefusals, HoldPerPathAndSegmentUntilTheRetry) {
  GsoRefusals refusals;
  const GsoRefusals::Time start{};
  const auto v4 = *Endpoint::parse("192.0.2.1:51820");
  const auto v6 = *Endpoint::parse("[2001:db8::1]:51820");
  EXPECT_FALSE(refusals.refused(v4, 1452, start));
  refusals.refuse(v4, 1452, start);
  refusals.refuse(v6, 1452, start + std::chrono::seconds(5));
  auto from_elsewhere = v4;
  from_elsewhere.source.s6_addr[15] = 7;

  struct Case {
    const char* what;
    Endpoint to;
    std::size_t segment;
    GsoRefusals::Time at;
    bool refused;
  };
  const auto later = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  const Case cases[] = {  // in the order of time
      {"the refused path and size", v4, 1452, later(1), true},
      {"the same path from another local address", from_elsewhere, 1452, later(1), true},
      {"a smaller segment on that path", v4, 1200, later(1), false},
      {"another port", *Endpoint::parse("192.0.2.1:51821"), 1452, later(1), false},
      {"another address", *Endpoint::parse("192.0.2.2:51820"), 1452, later(1), false},
      {"just before the retry", v4, 1452, later(9), true},
      {"at the retry", v4, 1452, later(10), false},
      {"IPv6, refused later", v6, 1452, later(14), true},
      {"IPv6 at its own retry", v6, 1452, later(15), false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusals.refused(c.to, c.segment, c.at), c.refused) << c.what;

  // A path refused again after its retry waits a whole interval again.
  refusals.refuse(v4, 1452, later(20));
  EXPECT_TRUE(refusals.refused(v4, 1452, later(29)));
  EXPECT_FALSE(refusals.refused(v4, 1452, later(30)));
}

}  // namespace
}  // namespace veltrano::engine
