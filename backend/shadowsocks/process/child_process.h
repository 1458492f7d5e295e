#pragma once
// A started child program that can be signalled and waited for. A waiter thread notices the
// exit; the pid is reaped only after that is recorded, so a signal never reaches a reused pid.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace veltrano::shadowsocks::process {

struct ChildCallbacks {
  // Runs on the waiter thread when the child ends, with its exit description ("exit status 1",
  // "signal 9").
  std::function<void(const std::string&)> onExit;
  // When set, the child's standard output is read on a thread of its own and each line (without
  // its end) given here; otherwise the child writes to the parent's standard output.
  std::function<void(const std::string&)> onLine;
};

class ChildProcess {
 public:
  // Starts `path` with `args` (not including the program name), the parent's environment (a
  // root run: only the system's PATH) plus `extraEnv` ("NAME=value"), and the parent's standard
  // error.
  static core::Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& extraEnv,
                                                           ChildCallbacks callbacks);
  // Kills a child that still runs and waits for the waiter and reader threads.
  ~ChildProcess();

  // Sends `sig` unless the child has exited; false when it had.
  bool signal(int sig);
  // True once the child has exited (waits at most `timeout`).
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  void waitForExit(std::function<void(const std::string&)> onExit);
  static void readLines(int fd, const std::function<void(const std::string&)>& onLine);

  int pid_ = -1;
  std::mutex mu_;
  std::condition_variable exitedCv_;
  bool exited_ = false;  // guarded by mu_
  std::thread waiter_;
  std::thread reader_;
};

}  // namespace veltrano::shadowsocks::process
