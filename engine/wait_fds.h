// What a thread that waits on several sources at once waits for: a descriptor to poll for POLLIN,
// or on Windows an event object's HANDLE to be signalled.
#pragma once

namespace veltrano::engine {

#ifdef _WIN32
using WaitHandle = void*;
inline constexpr WaitHandle kNoWaitHandle = nullptr;
#else
using WaitHandle = int;
inline constexpr WaitHandle kNoWaitHandle = -1;
#endif

struct WaitFds {
  WaitHandle data = kNoWaitHandle;  // the source's own descriptor or event
  WaitHandle wake = kNoWaitHandle;  // the one its close or shutdown makes ready
};

// Blocks until either source is ready or woken.
void wait_for_either(const WaitFds& first, const WaitFds& second);

}  // namespace veltrano::engine
