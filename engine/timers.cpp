/*
 * Turns the events the engine reports for a peer into optional deadlines, and lets expire() report
 * which of them have passed at a given time. Each event method arms, clears or leaves alone some
 * deadlines. expire() disarms every deadline that fell due and re-arms only a second keepalive.
 * handshake_started_, last_received_, sent_since_received_ and data_unanswered_since_ are not
 * deadlines; they only feed liveness().
 */
#include "engine/timers.h"

#include "engine/crypto.h"

namespace veltrano::engine {
namespace {

// Fires at most once per arming: a reached deadline is cleared, so later calls return false until
// an event sets it again.
bool fell_due(std::optional<SteadyTime>& deadline, SteadyTime now) {
  if (!deadline || now < *deadline) return false;
  deadline.reset();
  return true;
}

}  // namespace

std::chrono::milliseconds PeerTimers::jitter() {
  // Uniform over 0 to 333 ms inclusive, hence the modulus of kMaxJitter plus one.
  return std::chrono::milliseconds(random_u32() % (kMaxJitter.count() + 1));
}

void PeerTimers::data_sent(SteadyTime now) {
  // Armed only if not already armed, 15 to 15.333 s out. Any authenticated packet received clears
  // it, so it falls due only while the peer stays silent.
  if (!new_handshake_) new_handshake_ = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
  data_queued(now);
}

void PeerTimers::data_queued(SteadyTime now) {
  if (!data_unanswered_since_) data_unanswered_since_ = now;
}

void PeerTimers::heard_from_peer() { data_unanswered_since_.reset(); }

void PeerTimers::data_received(SteadyTime now) {
  if (!send_keepalive_) {
    send_keepalive_ = now + kKeepaliveTimeout;
  } else {
    // A keepalive is already pending, so expire() re-arms it once more after it fires.
    need_another_keepalive_ = true;
  }
}

void PeerTimers::any_authenticated_packet_sent() {
  send_keepalive_.reset();
  sent_since_received_ = true;
}

void PeerTimers::any_authenticated_packet_received(SteadyTime now) {
  new_handshake_.reset();
  last_received_ = now;
  sent_since_received_ = false;
}

void PeerTimers::any_authenticated_packet_traversal(SteadyTime now, std::uint16_t interval) {
  if (interval > 0) {
    persistent_keepalive_ = now + std::chrono::seconds(interval);
  } else {
    persistent_keepalive_.reset();
  }
}

void PeerTimers::handshake_initiated(SteadyTime now, bool retry) {
  if (!retry) handshake_attempts_ = 0;
  if (!handshake_started_) handshake_started_ = now;
  retransmit_handshake_ = now + kRekeyTimeout + jitter();
}

void PeerTimers::handshake_complete() {
  retransmit_handshake_.reset();
  handshake_attempts_ = 0;
  handshake_started_.reset();
}

void PeerTimers::session_derived(SteadyTime now) { zero_key_material_ = now + 3 * kRejectAfterTime; }

void PeerTimers::stop() { *this = PeerTimers{}; }

PeerTimers::Due PeerTimers::expire(SteadyTime now) {
  Due due;
  if (fell_due(retransmit_handshake_, now)) {
    // kMaxTimerHandshakes is 90 / 5 = 18, and a fresh initiation resets the count to 0. Deadlines
    // that find 0 to 18 each ask for a resend; the one that finds 19 gives up.
    if (handshake_attempts_ > kMaxTimerHandshakes) {
      due.give_up_handshake = true;
      handshake_started_.reset();
      send_keepalive_.reset();
      if (!zero_key_material_) zero_key_material_ = now + 3 * kRejectAfterTime;
    } else {
      ++handshake_attempts_;
      due.retransmit_handshake = true;
    }
  }
  if (fell_due(send_keepalive_, now)) {
    due.send_keepalive = true;
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      send_keepalive_ = now + kKeepaliveTimeout;
    }
  }
  due.new_handshake = fell_due(new_handshake_, now);
  due.zero_key_material = fell_due(zero_key_material_, now);
  due.persistent_keepalive = fell_due(persistent_keepalive_, now);
  return due;
}

}  // namespace veltrano::engine
