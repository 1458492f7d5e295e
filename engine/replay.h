// Sliding-window filter against replayed transport counters.
#pragma once

#include <array>
#include <cstdint>

namespace veltrano::engine {

inline constexpr std::uint64_t kRejectAfterMessages = UINT64_MAX - (1ULL << 13);

class ReplayFilter {
 public:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::uint64_t kRingBlocks = 128;
  // Counters this far behind the newest one are still accepted once.
  static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // Accepts a counter that was not seen before and is inside the window, and records it.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace veltrano::engine
