/*
 * Holds the platform-independent parts of ChildProcess: the argument list with the program path
 * first, and the wait on the exit flag that the waiter thread sets.
 */
#include "shadowsocks/process/child_process.h"

namespace veltrano::shadowsocks::process {

std::vector<std::string> ChildProcess::argumentList(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return exitedCv_.wait_for(lock, timeout, [this] { return exited_; });
}

}  // namespace veltrano::shadowsocks::process
