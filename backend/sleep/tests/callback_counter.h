#pragma once
// Test support: counts callback runs and lets a test wait for a count.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace veltrano::sleep {

class Counter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace veltrano::sleep
