#pragma once
// Test support: the signal state a /proc/PID/status text shows.

#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace veltrano::platform::testing {

// The signals in the status field `field` ("SigBlk", "SigIgn") as bits, bit N-1 for signal N, less
// those the C library keeps for its own threads (32 up to SIGRTMIN). sigaction refuses to change
// those, so a child keeps whatever its parent left there (bash ignores them); the C library
// installs its own handlers for them when it needs them.
inline std::uint64_t signalField(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::uint64_t bits = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    for (int sig = 32; sig < SIGRTMIN; ++sig) bits &= ~(std::uint64_t{1} << (sig - 1));
    return bits;
  }
  return ~std::uint64_t{0};  // no such field: never "no signals"
}

}  // namespace veltrano::platform::testing
