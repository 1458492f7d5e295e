/*
 * Hands out random 32-bit receiver indices under one mutex and later attaches the keypair of the
 * finished handshake. Entries hold weak pointers, so the table never keeps a peer or keypair
 * alive.
 */
#include "engine/index_table.h"

#include "engine/crypto.h"

namespace veltrano::engine {

std::uint32_t IndexTable::add(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mutex_);
  while (true) {
    const std::uint32_t index = random_u32();
    // Zero is never handed out. On a collision emplace fails and another value is drawn.
    if (index != 0 && entries_.emplace(index, Entry{peer, {}}).second) return index;
  }
}

void IndexTable::set_keypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(index);
  // An index that has already been removed is ignored.
  if (it != entries_.end()) it->second.keypair = keypair;
}

void IndexTable::remove(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.erase(index);
}

IndexTable::Entry IndexTable::find(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(index);
  // An unknown index yields an entry with both pointers empty.
  return it == entries_.end() ? Entry{} : it->second;
}

std::size_t IndexTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace veltrano::engine
