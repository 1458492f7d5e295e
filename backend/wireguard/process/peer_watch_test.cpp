/*
 * Plays timed sequences of looks at a peer through a fresh PeerWatch per case and checks each
 * verdict, covering an idle tunnel, a dead server, a server that only sends, answers before and
 * after the verdict, a slow path, lost routes and sleep.
 */
#include "wireguard/process/peer_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using engine::PeerLiveness;
using engine::SteadyTime;

// All times are offsets from this zero point of the engine's steady clock.
constexpr SteadyTime t0{};

// One look at the peer: the time since t0, what the engine says, and what the watch must answer;
// `restart` when the loop found no route to the peer, or a sleep, just before it.
struct Look {
  std::chrono::milliseconds at;
  PeerLiveness peer;
  bool probe;
  bool dead;
  bool restart = false;
};

// The engine's view of a peer whose data went unanswered since `since` (none: nothing outstanding),
// last heard from (by any authenticated packet, its own handshakes too) at `heard`.
PeerLiveness peer(std::optional<std::chrono::milliseconds> since, std::chrono::milliseconds heard = 0ms) {
  // check reads only data_unanswered_since, so `heard` changes no verdict, as the case of a server
  // sending its own handshakes shows.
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
  // With a zero round trip the cases expect a probe once data has gone 3 s unanswered, another
  // every 2 s, and death 8 s after the first: the busy case probes at 3, 5, 7 and 9 s, does
  // nothing at 3.5 or 10.5 s, and is dead at 11 s and still at 60 s.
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
      {"no route to the server (network unreachable) for 6 s: none of it counts, the silence counts from its end",
       0ms,
       {{1s, peer(0ms), false, false, true},
        {3s, peer(0ms), false, false, true},
        {6s, peer(0ms), false, false, true},
        {8500ms, peer(0ms), false, false},
        {9s, peer(0ms), true, false},
        {11s, peer(0ms), true, false},
        {13s, peer(0ms), true, false},
        {15s, peer(0ms), true, false},
        {16500ms, peer(0ms), false, false},
        {17s, peer(0ms), false, true}}},
      {"the route goes while probing: the probes start over once it is back",
       0ms,
       {{3s, peer(0ms), true, false},
        {5s, peer(0ms), true, false},
        {6s, peer(0ms), false, false, true},
        {8500ms, peer(0ms), false, false},
        {9s, peer(0ms), true, false},
        {11s, peer(0ms), true, false},
        {13s, peer(0ms), true, false},
        {15s, peer(0ms), true, false},
        {16500ms, peer(0ms), false, false},
        {17s, peer(0ms), false, true}}},
      {"no route after the verdict: still dead, until the server answers",
       0ms,
       {{3s, peer(0ms), true, false},
        {11s, peer(0ms), false, true},
        {12s, peer(0ms), false, true, true},
        {20s, peer(std::nullopt, 20s), false, false}}},
      {"resume from sleep while suspect: what went out before the sleep counts no more",
       0ms,
       {{3s, peer(0ms), true, false},
        {5s, peer(0ms), true, false},
        {5500ms, peer(0ms), false, false, true},
        {8s, peer(0ms), false, false},
        {8500ms, peer(0ms), true, false},
        {10500ms, peer(0ms), true, false},
        {12500ms, peer(0ms), true, false},
        {14500ms, peer(0ms), true, false},
        {16s, peer(0ms), false, false},
        {16500ms, peer(0ms), false, true}}},
      {"resume from sleep on an idle tunnel: still never suspected",
       0ms,
       {{1s, peer(std::nullopt), false, false, true}, {600s, peer(std::nullopt), false, false}}},
  };
  // An answer clears data_unanswered_since and so starts a new episode: in the fourth case data
  // unanswered from 10.5 s draws its first probe only at 13.5 s, and after a dead verdict data
  // unanswered at 41 s is probed at 44 s.
  for (const auto& c : cases) {
    PeerWatch watch(c.roundTrip);
    for (const auto& look : c.looks) {
      // restart runs before check at the same instant; in the no-route case the restarts at 1, 3
      // and 6 s move the silence to start at 6 s, so the first probe comes at 9 s and death at 17
      // s.
      if (look.restart) watch.restart(t0 + look.at);
      // In the sleep case the restart at 5.5 s clears the probes of 3 and 5 s, so probing starts
      // again at 8.5 s and death follows 8 s later, at 16.5 s.
      const auto verdict = watch.check(look.peer, t0 + look.at);
      // A restart after the verdict leaves it standing: the peer is still dead at 12 s and alive
      // again at 20 s, once nothing is left unanswered.
      EXPECT_EQ(verdict.probe, look.probe) << c.name << " at " << look.at.count() << " ms";
      EXPECT_EQ(verdict.dead, look.dead) << c.name << " at " << look.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace veltrano::wireguard::process
