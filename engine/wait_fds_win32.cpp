#include "engine/wait_fds.h"

#include <windows.h>

#include <algorithm>

namespace veltrano::engine {

void wait_for_either(const WaitFds& first, const WaitFds& second) {
  // The wait refuses a handle given twice, as a source whose own event is also its wake-up does.
  HANDLE handles[4];
  DWORD count = 0;
  for (WaitHandle handle : {first.data, first.wake, second.data, second.wake}) {
    if (std::find(handles, handles + count, handle) == handles + count) handles[count++] = handle;
  }
  WaitForMultipleObjects(count, handles, FALSE, INFINITE);
}

}  // namespace veltrano::engine
