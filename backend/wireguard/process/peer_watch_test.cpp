#include "wireguard/process/peer_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using engine::PeerLiveness;
using engine::SteadyTime;

constexpr SteadyTime t0{};

// One look at the peer: the time since t0, what the engine says, and what the watch must answer.
struct Look {
  std::chrono::milliseconds at;
  PeerLiveness peer;
  bool probe;
  bool dead;
};

// The engine's view of a peer whose data went unanswered since `since` (none: nothing outstanding),
// last heard from (by any authenticated packet, its own handshakes too) at `heard`.
PeerLiveness peer(std::optional<std::chrono::milliseconds> since, std::chrono::milliseconds heard = 0ms) {
  PeerLiveness p;
  p.last_received = t0 + heard;
  if (since) p.data_unanswered_since = t0 + *since;
  return p;
}

TEST(PeerWatch, SuspectsUnansweredDataProbesAndDeclaresDeadOnlyWhenNothingShowsThePeerHearsUs) {
  struct Case {
    const char* name;
    std::chrono::milliseconds roundTrip;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"a busy tunnel to a dead server: probes from 3 s, every 2 s, dead 8 s after the first",
       0ms,
       {{500ms, peer(0ms), false, false},
        {2500ms, peer(0ms), false, false},
        {3s, peer(0ms), true, false},
        {3500ms, peer(0ms), false, false},
        {5s, peer(0ms), true, false},
        {7s, peer(0ms), true, false},
        {9s, peer(0ms), true, false},
        {10500ms, peer(0ms), false, false},
        {11s, peer(0ms), false, true},
        {60s, peer(0ms), false, true}}},
      {"an idle tunnel: nothing outstanding, never suspected",
       0ms,
       {{3s, peer(std::nullopt), false, false}, {600s, peer(std::nullopt), false, false}, {3600s, peer(std::nullopt), false, false}}},
      {"a server that sends its own handshakes but does not hear us: dead all the same",
       0ms,
       {{3s, peer(0ms, 2s), true, false},
        {5s, peer(0ms, 4s), true, false},
        {7s, peer(0ms, 6s), true, false},
        {9s, peer(0ms, 8s), true, false},
        {11s, peer(0ms, 10s), false, true}}},
      {"four probes unanswered, then an answer before the limit: alive, and new data starts afresh",
       0ms,
       {{3s, peer(0ms), true, false},
        {5s, peer(0ms), true, false},
        {7s, peer(0ms), true, false},
        {9s, peer(0ms), true, false},
        {10s, peer(std::nullopt, 10s), false, false},
        {10500ms, peer(10500ms, 10s), false, false},
        {13s, peer(10500ms, 10s), false, false},
        {13500ms, peer(10500ms, 10s), true, false}}},
      {"dead, then the server answers: alive; data unanswered again is a new episode",
       0ms,
       {{3s, peer(0ms), true, false},
        {11s, peer(0ms), false, true},
        {40s, peer(std::nullopt, 40s), false, false},
        {41s, peer(41s, 40s), false, false},
        {44s, peer(41s, 40s), true, false}}},
      {"a slow path: a probe gets four handshake round trips",
       3s,
       {{3s, peer(0ms), true, false}, {11s, peer(0ms), true, false}, {14900ms, peer(0ms), true, false}, {15s, peer(0ms), false, true}}},
  };
  for (const auto& c : cases) {
    PeerWatch watch(c.roundTrip);
    for (const auto& look : c.looks) {
      const auto verdict = watch.check(look.peer, t0 + look.at);
      EXPECT_EQ(verdict.probe, look.probe) << c.name << " at " << look.at.count() << " ms";
      EXPECT_EQ(verdict.dead, look.dead) << c.name << " at " << look.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace veltrano::wireguard::process
