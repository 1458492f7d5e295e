/*
 * Keeps (path, segment size) pairs whose GSO sends were refused, each with an expiry, in a
 * mutex-guarded list. refuse adds an entry or extends one. refused answers lookups, and the atomic
 * flag lets it return false without locking while nothing is recorded. Both methods drop expired
 * entries first.
 */
#include "engine/gso_refusals.h"

#include <algorithm>
#include <cstring>

namespace veltrano::engine {

// Port, address bytes and scope id decide whether two paths match. Family and flowinfo are
// ignored.
bool GsoRefusals::same_path(const sockaddr_in6& a, const sockaddr_in6& b) {
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 &&
         a.sin6_scope_id == b.sin6_scope_id;
}

void GsoRefusals::forget_expired(Time now) {
  // Requires mutex_ to be held. An entry expires exactly at `until`.
  std::erase_if(entries_, [now](const Entry& e) { return now >= e.until; });
  any_.store(!entries_.empty(), std::memory_order_relaxed);
}

void GsoRefusals::refuse(const Endpoint& to, std::size_t segment, Time now) {
  std::lock_guard lock(mutex_);
  forget_expired(now);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.segment == segment && same_path(e.to, to.address);
  });
  if (it != entries_.end()) {
    // A repeated refusal moves the retry to kRetryAfter after the latest failure instead of adding
    // a duplicate.
    it->until = now + kRetryAfter;
  } else {
    entries_.push_back({to.address, segment, now + kRetryAfter});
  }
  any_.store(true, std::memory_order_relaxed);
}

bool GsoRefusals::refused(const Endpoint& to, std::size_t segment, Time now) {
  if (!any_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mutex_);
  forget_expired(now);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.segment == segment && same_path(e.to, to.address);
  });
}

}  // namespace veltrano::engine
