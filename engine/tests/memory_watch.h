// Watches the heap of the test program for key material: blocks freed through operator delete
// that still hold a watched byte string, and live blocks OpenSSL allocated that hold one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrano::engine::test {

// Starts counting freed blocks that contain one of `patterns` (replacing earlier ones).
void watch_freed(std::vector<std::vector<std::uint8_t>> patterns);
// Stops watching; returns how many freed blocks held a pattern.
std::size_t stop_watching_freed();
// How many live OpenSSL allocations hold `pattern`; -1 when OpenSSL's allocator could not be hooked.
int live_openssl_blocks_holding(std::span<const std::uint8_t> pattern);

}  // namespace veltrano::engine::test
