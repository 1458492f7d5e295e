/*
 * Drives a peer's timers through their event methods, then asks expire(now) which actions are due
 * at a given instant. Each test feeds events at fixed offsets and checks just before and at each
 * deadline. Covered are keepalives, handshakes after unanswered data, retransmission and giving
 * up, zeroing of keys, and persistent keepalive.
 */
#include "engine/timers.h"

#include <gtest/gtest.h>

namespace veltrano::engine {
namespace {

using namespace std::chrono_literals;

// A base far enough past the clock's zero for every offset used below.
const SteadyTime t0 = SteadyTime{} + 1000s;

TEST(PeerTimers, KeepaliveTenSecondsAfterDataUnlessSomethingWasSent) {
  PeerTimers timers;
  timers.data_received(t0);
  // 9999 ms after the data nothing is due, at 10 s the keepalive is, and once it has fired it is
  // not asked for again at 30 s.
  EXPECT_FALSE(timers.expire(t0 + 9999ms).send_keepalive);
  EXPECT_TRUE(timers.expire(t0 + 10s).send_keepalive);
  EXPECT_FALSE(timers.expire(t0 + 30s).send_keepalive);

  timers.data_received(t0);
  // Sending any authenticated packet cancels the pending keepalive.
  timers.any_authenticated_packet_sent();
  EXPECT_FALSE(timers.expire(t0 + 20s).send_keepalive);

  // More data while one is pending asks for a second keepalive ten seconds after the first.
  timers.data_received(t0);
  timers.data_received(t0 + 3s);
  EXPECT_TRUE(timers.expire(t0 + 10s).send_keepalive);
  EXPECT_FALSE(timers.expire(t0 + 19s).send_keepalive);
  // The second keepalive falls 10 s after the first one fired, at 20 s, not at 19 s.
  EXPECT_TRUE(timers.expire(t0 + 20s).send_keepalive);
}

TEST(PeerTimers, NewHandshakeWhenSentDataIsNotAnswered) {
  PeerTimers timers;
  timers.data_sent(t0);
  timers.data_sent(t0 + 4s);  // does not push the deadline back
  EXPECT_FALSE(timers.expire(t0 + 14999ms).new_handshake);
  // The deadline counts from the first send, 15 s, and is checked at 15 s plus kMaxJitter so that
  // any jitter added has passed.
  EXPECT_TRUE(timers.expire(t0 + 15s + kMaxJitter).new_handshake);

  timers.data_sent(t0);
  // Receiving any authenticated packet cancels the handshake deadline.
  timers.any_authenticated_packet_received(t0);
  EXPECT_FALSE(timers.expire(t0 + 60s).new_handshake);
}

TEST(PeerTimers, RetransmitsEveryFiveSecondsThenGivesUpAndZeroesLater) {
  PeerTimers timers;
  SteadyTime now = t0;
  // false marks the first initiation; each retry below passes true.
  timers.handshake_initiated(now, false);
  EXPECT_FALSE(timers.expire(now + 4999ms).retransmit_handshake);
  int retries = 0;
  while (true) {
    // Each step lands past the retransmit timeout plus the largest jitter, so a retransmit is due
    // at every step until the attempts run out.
    now += kRekeyTimeout + kMaxJitter;
    const auto due = timers.expire(now);
    if (due.give_up_handshake) break;
    ASSERT_TRUE(due.retransmit_handshake);
    ++retries;
    timers.handshake_initiated(now, true);
    // A guard that keeps a limiter that never gives up from looping forever.
    ASSERT_LE(retries, 100);
  }
  // The first initiation and 19 retries, as peers of other implementations expect: the attempt
  // counter gives up only once it is past 90 s / 5 s.
  EXPECT_EQ(retries, 19);
  // Key material is zeroed 540 s after the moment of giving up, not at 539 s.
  EXPECT_FALSE(timers.expire(now + 539s).zero_key_material);
  EXPECT_TRUE(timers.expire(now + 540s).zero_key_material);
}

TEST(PeerTimers, CompletedHandshakeStopsRetransmissionAndResetsAttempts) {
  PeerTimers timers;
  timers.handshake_initiated(t0, false);
  ASSERT_TRUE(timers.expire(t0 + 6s).retransmit_handshake);
  // One retransmit has been asked for, so one attempt is counted.
  EXPECT_EQ(timers.handshake_attempts(), 1);
  timers.handshake_initiated(t0 + 6s, true);
  // Completion resets the attempt count and cancels the pending retransmit, even 60 s later.
  timers.handshake_complete();
  EXPECT_EQ(timers.handshake_attempts(), 0);
  EXPECT_FALSE(timers.expire(t0 + 60s).retransmit_handshake);
}

TEST(PeerTimers, KeyMaterialZeroedNineMinutesAfterTheLastSession) {
  PeerTimers timers;
  timers.session_derived(t0);
  timers.session_derived(t0 + 100s);  // a newer session moves the deadline
  // The deadline is 540 s after the newest session: t0 + 100 s + 540 s = t0 + 640 s.
  EXPECT_FALSE(timers.expire(t0 + 639s).zero_key_material);
  EXPECT_TRUE(timers.expire(t0 + 640s).zero_key_material);
}

TEST(PeerTimers, PersistentKeepaliveFollowsTheLastTraversal) {
  PeerTimers timers;
  timers.any_authenticated_packet_traversal(t0, 25);
  timers.any_authenticated_packet_traversal(t0 + 10s, 25);
  // Counted from the last traversal with interval 25: t0 + 10 s + 25 s = t0 + 35 s.
  EXPECT_FALSE(timers.expire(t0 + 34s).persistent_keepalive);
  EXPECT_TRUE(timers.expire(t0 + 35s).persistent_keepalive);
  // An interval of 0 turns persistent keepalive off.
  timers.any_authenticated_packet_traversal(t0 + 40s, 0);
  EXPECT_FALSE(timers.expire(t0 + 1000s).persistent_keepalive);
}

}  // namespace
}  // namespace veltrano::engine
