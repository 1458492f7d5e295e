/*
 * Polls both sources' data and wake descriptors with no timeout. poll ignores any entry still at
 * the -1 kNoWaitHandle.
 */
#include "engine/wait_fds.h"

#include <poll.h>

namespace veltrano::engine {

void wait_for_either(const WaitFds& first, const WaitFds& second) {
  pollfd fds[4] = {{first.data, POLLIN, 0}, {first.wake, POLLIN, 0}, {second.data, POLLIN, 0},
                   {second.wake, POLLIN, 0}};
  ::poll(fds, 4, -1);
}

}  // namespace veltrano::engine
