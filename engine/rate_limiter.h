// A token bucket per source address for handshake messages that a loaded responder still takes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "engine/clock.h"
#include "engine/endpoint.h"

namespace veltrano::engine {

class HandshakeRateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kMaxSources = 8192;

  // Takes a token of the source's bucket (an IPv4 address, or the /64 of an IPv6 address, whatever
  // the port); false when it has none left. Thread-safe.
  bool allow(const Endpoint& source, SteadyTime now);

 private:
  using Nanos = std::chrono::nanoseconds;
  static constexpr Nanos kCost = Nanos(std::chrono::seconds(1)) / kPerSecond;
  static constexpr Nanos kCapacity = kCost * kBurst;

  using Source = std::array<std::uint8_t, 16>;
  struct SourceHash {
    std::size_t operator()(const Source& source) const {
      return std::hash<std::string_view>{}({reinterpret_cast<const char*>(source.data()), source.size()});
    }
  };
  struct Bucket {
    Nanos tokens;
    SteadyTime updated;
  };
  void sweep(SteadyTime now);  // needs mutex_

  std::mutex mutex_;
  std::unordered_map<Source, Bucket, SourceHash> buckets_;
  SteadyTime last_sweep_{};
};

}  // namespace veltrano::engine
