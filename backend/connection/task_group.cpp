/*
 * Runs each task on its own thread with a shared finished flag; start() first joins threads whose
 * flag is set, so finished threads don't pile up between calls to joinAll().
 */
#include "task_group.h"

namespace veltrano::connection {

void TaskGroup::start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), finished] {
    task();
    finished->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(finished)});
}

void TaskGroup::joinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // The joins run after the lock is released, so a task that calls start() meanwhile can still
    // take the lock; its new thread is left for a later joinAll().
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace veltrano::connection
