/*
 * Moves keypairs through the previous, current and next slots of one peer. Each keypair dropped
 * from a slot goes through retire, which frees its receiver index in the shared IndexTable before
 * releasing it.
 */
#include "engine/keypair.h"

namespace veltrano::engine {

void KeypairSet::add_as_initiator(std::shared_ptr<Keypair> keypair) {
  retire(previous_);
  if (next_) {
    // A response of ours was never confirmed: it stays usable for packets in flight.
    previous_ = std::move(next_);
    retire(current_);
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(keypair);
}

void KeypairSet::add_as_responder(std::shared_ptr<Keypair> keypair) {
  retire(next_);
  retire(previous_);
  next_ = std::move(keypair);
}

bool KeypairSet::confirm(const std::shared_ptr<Keypair>& keypair) {
  // Only the pending responder keypair can be confirmed. Any other keypair, or a null one, changes
  // nothing.
  if (!keypair || keypair != next_) return false;
  retire(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

void KeypairSet::clear() {
  retire(previous_);
  retire(current_);
  retire(next_);
}

void KeypairSet::retire(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  // The index goes first so lookups stop finding this keypair. Other holders of the shared_ptr
  // keep it alive.
  indices_.remove(keypair->local_index);
  keypair.reset();
}

}  // namespace veltrano::engine
