/*
 * Keeps one bit per counter in a ring of 64-bit blocks behind the newest counter; accept clears
 * the blocks the window slides past, then tests and sets the counter's bit.
 */
#include "engine/replay.h"

namespace veltrano::engine {

bool ReplayFilter::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    const std::uint64_t current = last_ / kBlockBits;
    std::uint64_t advance = block - current;
    if (advance > kRingBlocks) advance = kRingBlocks;
    // Example: last_ 130 and counter 200 fall in blocks 2 and 3, so only ring_[3] is cleared.
    for (std::uint64_t i = 1; i <= advance; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  block %= kRingBlocks;
  const std::uint64_t bit = 1ULL << (counter % kBlockBits);
  const bool seen = (ring_[block] & bit) != 0;
  ring_[block] |= bit;
  return !seen;
}

}  // namespace veltrano::engine
