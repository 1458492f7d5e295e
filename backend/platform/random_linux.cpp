/*
 * Calls getrandom until the span is full, since one call may return fewer bytes than asked. An
 * interrupted call is retried, and any other error fails the whole fill.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace veltrano::platform {

core::Status secureRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::failf("getrandom: {}", core::errnoText(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace veltrano::platform
