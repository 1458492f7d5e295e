// What a thread that waits on several sources at once polls for POLLIN.
#pragma once

namespace veltrano::engine {

struct WaitFds {
  int data = -1;  // the source's own descriptor
  int wake = -1;  // the one its close or shutdown makes readable
};

}  // namespace veltrano::engine
