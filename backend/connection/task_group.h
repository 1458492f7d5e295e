#pragma once
// Threads started for tasks that run on their own (callbacks, tunnel runs). Finished threads are
// joined when the next one starts; joinAll() waits for the rest. No thread outlives its group.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrano::connection {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void()> task);
  // Waits for every task started so far. Must not run on one of the group's tasks.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace veltrano::connection
