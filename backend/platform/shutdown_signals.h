#pragma once
// Calls a function when the process is asked to end from outside, while an instance lives: SIGINT
// or SIGTERM on Linux; on Windows a console control event (Ctrl+C, Ctrl+Break, the console closing,
// log-off, shutdown) or the session's end heard by a hidden top-level window (log-off, shutdown,
// restart: a windowed program's only notice of them). For a closing console and the session's end
// Windows waits, for at most about five seconds, until the instance is dropped, so the clean-up
// the function starts can finish. The previous handling is restored at destruction. One instance
// at a time.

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
