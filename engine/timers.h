// The per-peer timers of the protocol: handshake retransmission, keepalives, new handshakes when
// the other side went silent, and zeroing of old key material. Pure logic over an injected "now".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/clock.h"

namespace veltrano::engine {

inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::milliseconds kMaxJitter{333};
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;
// An initiator asks for new keys when data arrives on keys this old.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

// What the engine knows about a peer being alive, to tell a dead server. Steady times are of the
// device's clock (DeviceOptions::clock).
struct PeerLiveness {
  std::optional<WallTime> last_handshake;       // as last_handshake_time_sec/_nsec of a "get"
  std::optional<SteadyTime> last_received;      // last authenticated packet from the peer
  bool sent_since_received = false;             // an authenticated packet went to it after that one
  std::optional<SteadyTime> handshake_started;  // first initiation of an attempt not answered yet
  int handshake_retries = 0;                    // initiations resent in that attempt
  // The first data (not keepalives) sent or queued for the peer since it last showed that it hears
  // us. An initiation from the peer does not show that: a server that can still send but no longer
  // hears us keeps making them.
  std::optional<SteadyTime> data_unanswered_since;
};

class PeerTimers {
 public:
  struct Due {
    bool retransmit_handshake = false;  // resend the initiation
    bool give_up_handshake = false;     // stop trying; drop what waits for keys
    bool send_keepalive = false;
    bool new_handshake = false;         // data went unanswered
    bool zero_key_material = false;
    bool persistent_keepalive = false;
  };

  void data_sent(SteadyTime now);
  // Data waits for a handshake.
  void data_queued(SteadyTime now);
  void data_received(SteadyTime now);
  // The peer showed that it hears us: a transport packet, a response to our initiation, a cookie
  // reply.
  void heard_from_peer();
  void any_authenticated_packet_sent();
  void any_authenticated_packet_received(SteadyTime now);
  void any_authenticated_packet_traversal(SteadyTime now, std::uint16_t persistent_keepalive_interval);
  void handshake_initiated(SteadyTime now, bool retry);
  void handshake_complete();
  void session_derived(SteadyTime now);
  void stop();

  // Returns what fell due at `now` and re-arms what repeats.
  Due expire(SteadyTime now);

  int handshake_attempts() const { return handshake_attempts_; }
  // All but last_handshake, which the peer keeps.
  PeerLiveness liveness() const {
    return {{}, last_received_, sent_since_received_, handshake_started_, handshake_attempts_, data_unanswered_since_};
  }

 private:
  static std::chrono::milliseconds jitter();

  std::optional<SteadyTime> retransmit_handshake_;
  std::optional<SteadyTime> send_keepalive_;
  std::optional<SteadyTime> new_handshake_;
  std::optional<SteadyTime> zero_key_material_;
  std::optional<SteadyTime> persistent_keepalive_;
  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;
  std::optional<SteadyTime> last_received_;
  bool sent_since_received_ = false;
  std::optional<SteadyTime> handshake_started_;
  std::optional<SteadyTime> data_unanswered_since_;
};

}  // namespace veltrano::engine
