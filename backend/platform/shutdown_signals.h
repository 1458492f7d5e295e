#pragma once
// Calls a function when the process is asked to end from outside, while an instance lives: SIGINT
// or SIGTERM on Linux; a console control event (Ctrl+C, Ctrl+Break, the console closing, log-off,
// shutdown) on Windows. The previous handling is restored at destruction. One instance at a time.

#include <functional>
#include <thread>

namespace veltrano::platform {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  std::thread watcher_;
};

}  // namespace veltrano::platform
