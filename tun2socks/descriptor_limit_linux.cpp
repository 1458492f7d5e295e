/*
 * Raises the soft open-file limit to the hard one when it is lower, logs the outcome and returns
 * the soft limit then in force.
 */
#include "tun2socks/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "tun2socks/log.h"

namespace veltrano::tun2socks {

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // If the limits cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log(LogLevel::warn, "cannot raise the descriptor limit from {}: {}", before, std::strerror(errno));
      limit.rlim_cur = before;
    }
  }
  log(LogLevel::info, "descriptor limit {}", limit.rlim_cur);
  // An unlimited soft limit is returned as 2^20 (1048576), so callers always get a finite count.
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace veltrano::tun2socks
