#include "wireguard/process/peer_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using engine::PeerLiveness;
using engine::SteadyTime;

constexpr auto kLimit = connection::kServerSilenceLimit;

// One look at the peer: the time since the start, what the engine says, and what the watch must answer.
struct Look {
  std::chrono::milliseconds at;
  PeerLiveness peer;
  bool dead;
};

// The engine's view at `at` of a peer last heard at `heard`, sent to since, with a handshake
// unanswered since `initiated` (or none).
PeerLiveness silent(SteadyTime start, std::chrono::milliseconds heard, std::optional<std::chrono::milliseconds> initiated) {
  PeerLiveness p;
  p.last_received = start + heard;
  p.sent_since_received = true;
  if (initiated) p.handshake_started = start + *initiated;
  return p;
}

TEST(PeerWatch, DeadOnlyAfterAnUnansweredHandshakeOfTheLimitWhileSentToUntilItAnswers) {
  const SteadyTime t0{};
  PeerLiveness answered;
  answered.last_received = t0 + 46s;
  answered.last_handshake = engine::WallTime{} + 46s;
  PeerLiveness idleKeepalives;  // an idle server: persistent keepalives go out, nothing comes back
  idleKeepalives.last_received = t0;
  idleKeepalives.sent_since_received = true;
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"sent but silent, then a handshake unanswered: dead at the limit",
       {{1s, silent(t0, 0s, std::nullopt), false},
        {15s, silent(t0, 0s, 15s), false},
        {15s + kLimit - 1ms, silent(t0, 0s, 15s), false},
        {15s + kLimit, silent(t0, 0s, 15s), true},
        // The engine gives up its attempt: still dead, nothing came back.
        {120s, silent(t0, 0s, std::nullopt), true},
        // The server answers again: alive.
        {130s, [&] { PeerLiveness p = answered; p.last_received = t0 + 130s; return p; }(), false}}},
      {"idle with persistent keepalives and no handshake: never dead",
       {{25s, idleKeepalives, false}, {600s, idleKeepalives, false}, {3600s, idleKeepalives, false}}},
      {"nothing sent since the last answer, even with an old attempt: never dead",
       {{60s, [&] { PeerLiveness p = silent(t0, 10s, 0s); p.sent_since_received = false; return p; }(), false}}},
      {"a late answer before the limit: alive",
       {{15s, silent(t0, 0s, 15s), false},
        {15s + kLimit - 1s, silent(t0, 0s, 15s), false},
        {46s, answered, false},
        {15s + 2 * kLimit, answered, false}}},
      {"a handshake answered after idle keepalives starts the count again",
       {{120s, silent(t0, 0s, 110s), false}, {121s, silent(t0, 120s, std::nullopt), false}, {200s, silent(t0, 120s, 190s), false}}},
  };
  for (const auto& c : cases) {
    PeerWatch watch;
    for (const auto& look : c.looks) {
      EXPECT_EQ(watch.dead(look.peer, t0 + look.at), look.dead) << c.name << " at " << look.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace veltrano::wireguard::process
