// A configured peer: its keys, handshake, sessions, endpoint, timers and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/clock.h"
#include "engine/cookie.h"
#include "engine/endpoint.h"
#include "engine/index_table.h"
#include "engine/keypair.h"
#include "engine/noise.h"
#include "engine/timers.h"

namespace veltrano::engine {

// Packets waiting for a session are kept in buffers laid out for in-place encryption.
inline constexpr std::size_t kStagedLimit = 128;

struct Peer {
  Peer(const Key& public_key_, IndexTable& indices) : public_key(public_key_), keypairs(indices) {
    handshake.remote_static = public_key_;
    cookies.set_peer_public_key(public_key_);
  }

  const Key public_key;
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};

  std::mutex mutex;  // guards every field below
  Handshake handshake;
  CookieGenerator cookies;
  KeypairSet keypairs;
  Endpoint endpoint;
  std::uint16_t persistent_keepalive = 0;
  PeerTimers timers;
  std::optional<SteadyTime> last_sent_initiation;
  std::optional<SteadyTime> last_consumed_initiation;
  std::optional<WallTime> last_handshake;
  std::deque<std::vector<std::uint8_t>> staged;
  // Set when the peer leaves the configuration. A thread that still holds the peer checks it
  // before it sends or registers anything for it.
  bool removed = false;
};

}  // namespace veltrano::engine
