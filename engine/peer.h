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
#include "engine/noise.h"
#include "engine/replay.h"
#include "engine/timers.h"

namespace veltrano::engine {

// The transport keys of one completed handshake.
struct Keypair {
  Key send_key{};
  Key receive_key{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  SteadyTime created{};
  std::atomic<std::uint64_t> send_counter{0};
  std::mutex replay_mutex;
  ReplayFilter replay;  // guarded by replay_mutex

  ~Keypair() {
    wipe(send_key);
    wipe(receive_key);
  }
};

// Packets waiting for a session are kept in buffers laid out for in-place encryption.
inline constexpr std::size_t kStagedLimit = 128;

struct Peer {
  explicit Peer(const Key& public_key_) : public_key(public_key_) {
    handshake.remote_static = public_key_;
    cookies.set_peer_public_key(public_key_);
  }

  const Key public_key;
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};

  std::mutex mutex;  // guards every field below
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> next;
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
