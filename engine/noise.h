// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake of WireGuard, as initiator and responder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/crypto.h"

namespace veltrano::engine {

using Timestamp = std::array<std::uint8_t, 12>;  // TAI64N

// TAI64N of a wall-clock instant, with the nanoseconds rounded down to 2^24 ns so that the exact
// time of a handshake does not leak.
Timestamp tai64n(std::chrono::system_clock::time_point now);

// The device's long-term key pair.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool has_key = false;
};

// Per-peer handshake state.
struct Handshake {
  enum class State : std::uint8_t { zeroed, initiation_created, initiation_consumed, response_created };
  State state = State::zeroed;
  Hash hash{};
  Key chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;

  Key remote_static{};
  Key preshared_key{};
  Key precomputed_static_static{};  // DH(our static, their static); zero when unusable
  Timestamp last_timestamp{};       // newest initiation timestamp accepted from this peer

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { forget_keys(); }

  // Forgets the ephemeral state, keeping the peer's keys and last timestamp.
  void clear();
  // Forgets everything secret, also the preshared key and the static-static result.
  void forget_keys();
};

// What the responder learns from an initiation before it knows which peer sent it.
struct ConsumedInitiation {
  Key remote_static;
  Key remote_ephemeral;
  Timestamp timestamp;
  Hash hash;
  Key chaining_key;
  std::uint32_t sender;
  ~ConsumedInitiation();
};

struct SessionKeys {
  Key send;
  Key receive;
  ~SessionKeys();
};

// Writes an initiation (without MACs) into `out` (initiation::kSize bytes) and moves `hs` to
// initiation_created. The type field is written by the caller.
bool create_initiation(const StaticIdentity& identity, Handshake& hs, std::uint32_t local_index, const Timestamp& now,
                       std::uint8_t* out);
// Decrypts an initiation's static key and timestamp; the caller finds the peer and checks the timestamp.
std::optional<ConsumedInitiation> consume_initiation(const StaticIdentity& identity, const std::uint8_t* msg);
// Adopts a consumed initiation into the handshake of the peer it came from.
void accept_initiation(Handshake& hs, const ConsumedInitiation& consumed);
// Writes a response (without MACs) into `out` (response::kSize bytes); hs must be initiation_consumed.
bool create_response(Handshake& hs, std::uint32_t local_index, std::uint8_t* out);
// Checks a response against the handshake waiting for it (initiation_created).
bool consume_response(const StaticIdentity& identity, Handshake& hs, const std::uint8_t* msg);
// Derives the transport keys once a handshake is complete and zeroes its ephemeral state.
SessionKeys derive_session(Handshake& hs, bool initiator);

}  // namespace veltrano::engine
