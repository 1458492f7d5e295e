// The paths that refused UDP GSO messages of a segment size. The kernel never fragments a GSO
// segment, so where the path MTU is below the outer size of one (PPPoE, an IPv6 endpoint, a route
// an ICMP "fragmentation needed" lowered) it refuses the whole message. Runs to such a path go one
// datagram per message, which the kernel fragments, and batching is tried again after a while
// (the path MTU may have grown back).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/endpoint.h"

namespace veltrano::engine {

class GsoRefusals {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kRetryAfter{10};

  // Remembers that messages of `segment`-byte segments to `to` were refused at `now`.
  void refuse(const Endpoint& to, std::size_t segment, Time now);
  // Whether runs of `segment`-byte datagrams to `to` must go one datagram per message at `now`.
  bool refused(const Endpoint& to, std::size_t segment, Time now);

 private:
  struct Entry {
    sockaddr_in6 to;
    std::size_t segment;
    Time until;
  };
  static bool same_path(const sockaddr_in6& a, const sockaddr_in6& b);
  void forget_expired(Time now);

  std::atomic<bool> any_{false};  // lets the common case, no refusal at all, skip the lock
  std::mutex mutex_;              // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace veltrano::engine
