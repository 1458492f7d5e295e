#pragma once
// Calls a function when SIGINT or SIGTERM arrives, while an instance lives. The previous
// handlers are restored at destruction.

#include <functional>
#include <thread>

namespace veltrano::wireguard::process {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  std::thread watcher_;
};

}  // namespace veltrano::wireguard::process
