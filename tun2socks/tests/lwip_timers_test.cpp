// The stack's own timers, each run once as the loop runs them: none may trip an assertion of the
// stack's build (on Windows, lwIP's IPv6 reassembly timer did, a second after every start).
#include <gtest/gtest.h>

#include "lwip/init.h"
#include "lwip/timeouts.h"

namespace veltrano::tun2socks {
namespace {

TEST(LwipTimers, EveryCyclicTimerRunsOnAFreshStack) {
  lwip_init();
  for (int i = 0; i < lwip_num_cyclic_timers; ++i) lwip_cyclic_timers[i].handler();
  SUCCEED();
}

}  // namespace
}  // namespace veltrano::tun2socks
