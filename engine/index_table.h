// The receiver indices this device handed out: which peer a handshake or transport message is for,
// and, once a handshake is complete, which keypair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veltrano::engine {

struct Keypair;
struct Peer;

// Thread-safe.
class IndexTable {
 public:
  struct Entry {
    std::weak_ptr<Peer> peer;
    std::weak_ptr<Keypair> keypair;  // empty for a handshake in progress
  };

  // A new random, unused, non-zero index for a handshake with the peer.
  std::uint32_t add(const std::shared_ptr<Peer>& peer);
  // The handshake under `index` finished with this keypair.
  void set_keypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void remove(std::uint32_t index);
  Entry find(std::uint32_t index) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace veltrano::engine
