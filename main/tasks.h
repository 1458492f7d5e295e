#pragma once
// Threads the application object starts and joins at its end.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrano::app {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { joinAll(); }

  // Runs `fn` on a new thread; once joinAll has run, on the calling thread.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        threads_.emplace_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Joins every task, also those that tasks start while this runs.
  void joinAll() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) {
          closed_ = true;
          return;
        }
        running.swap(threads_);
      }
      for (auto& t : running) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace veltrano::app
