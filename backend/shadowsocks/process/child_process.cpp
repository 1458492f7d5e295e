#include "shadowsocks/process/child_process.h"

namespace veltrano::shadowsocks::process {

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return exitedCv_.wait_for(lock, timeout, [this] { return exited_; });
}

}  // namespace veltrano::shadowsocks::process
