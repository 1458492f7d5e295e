#include "engine/rate_limiter.h"

#include <algorithm>

namespace veltrano::engine {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

bool HandshakeRateLimiter::allow(const Endpoint& source, SteadyTime now) {
  // IPv4 is kept mapped into IPv6: all 16 bytes name an IPv4 source, the first 8 an IPv6 one.
  Source key{};
  std::copy_n(source.address.sin6_addr.s6_addr, source.is_v4() ? 16 : 8, key.begin());
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= kSweepInterval) sweep(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;
    it = buckets_.emplace(key, Bucket{kCapacity, now}).first;
  }
  Bucket& bucket = it->second;
  bucket.tokens = std::min(kCapacity, bucket.tokens + std::chrono::duration_cast<Nanos>(now - bucket.updated));
  bucket.updated = now;
  if (bucket.tokens < kCost) return false;
  bucket.tokens -= kCost;
  return true;
}

void HandshakeRateLimiter::sweep(SteadyTime now) {
  // A bucket untouched for a second is full again: forgetting it changes nothing.
  std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.updated >= kSweepInterval; });
  last_sweep_ = now;
}

}  // namespace veltrano::engine
