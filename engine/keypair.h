// The transport keys of completed handshakes, and the set of them a peer rotates through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/clock.h"
#include "engine/crypto.h"
#include "engine/index_table.h"
#include "engine/replay.h"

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

// A peer's keypairs: the current one (for sending), the previous one (still taken from packets in
// flight) and, on the responder, the next one, which becomes current once the initiator uses it.
// A keypair that leaves the set also leaves the index table. Guarded by the owning peer's lock.
class KeypairSet {
 public:
  explicit KeypairSet(IndexTable& indices) : indices_(indices) {}
  KeypairSet(const KeypairSet&) = delete;
  KeypairSet& operator=(const KeypairSet&) = delete;

  // A handshake this side started is complete: its keypair is current at once.
  void add_as_initiator(std::shared_ptr<Keypair> keypair);
  // This side answered a handshake: its keypair waits to be confirmed.
  void add_as_responder(std::shared_ptr<Keypair> keypair);
  // A packet was authenticated with `keypair`; when that is the waiting one it becomes current.
  // True when it did.
  bool confirm(const std::shared_ptr<Keypair>& keypair);
  // Drops every keypair.
  void clear();

  const std::shared_ptr<Keypair>& current() const { return current_; }

 private:
  void retire(std::shared_ptr<Keypair>& keypair);

  IndexTable& indices_;
  std::shared_ptr<Keypair> previous_;
  std::shared_ptr<Keypair> current_;
  std::shared_ptr<Keypair> next_;
};

}  // namespace veltrano::engine
