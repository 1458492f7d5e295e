#pragma once
// A started child program that can be ended and waited for. A waiter thread notices the exit; on
// Linux the pid is reaped only after that is recorded, so a signal never reaches a reused pid.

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
  // "signal 9"; on Windows always an exit status).
  std::function<void(const std::string&)> onExit;
  // When set, the child's standard output is read on a thread of its own and each line (without
  // its end) given here; otherwise the child writes to the parent's standard output.
  std::function<void(const std::string&)> onLine;
};

class ChildProcess {
 public:
  // Starts `path` with `args` (not including the program name), the parent's environment (a
  // root run on Linux: only the system's PATH) plus `extraEnv` ("NAME=value", replacing a variable
  // of the same name), and the parent's standard error. The child ends when this process ends, by
  // any means (platform::spawnProcess; on Windows a job object). On Windows it has no console window.
  static core::Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& extraEnv,
                                                           ChildCallbacks callbacks);
  // Kills a child that still runs and waits for the waiter and reader threads.
  ~ChildProcess();

  // Asks the child to end (SIGTERM; on Windows it is ended at once) unless it has exited; false when
  // it had.
  bool terminate();
  // Ends the child at once (SIGKILL; TerminateProcess) unless it has exited; false when it had.
  bool kill();
  // True once the child has exited (waits at most `timeout`).
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  // The program's whole argument list: `path`, then `args`.
  static std::vector<std::string> argumentList(const std::string& path, const std::vector<std::string>& args);
  void waitForExit(std::function<void(const std::string&)> onExit);

#if defined(_WIN32)
  void* process_ = nullptr;  // the process handle, closed on destruction
  void* job_ = nullptr;      // its job: closing the last handle (also by this process ending) kills it
#else
  int pid_ = -1;
#endif
  std::mutex mu_;
  std::condition_variable exitedCv_;
  bool exited_ = false;  // guarded by mu_
  std::thread waiter_;
  std::thread reader_;
};

}  // namespace veltrano::shadowsocks::process
