/*
 * Turns a platform's power notices into the application's sleep and wake callbacks. Each Start
 * makes a new PowerEvents and runs it on the detector thread, which passes each notice to wndProc;
 * callbacks go through startTask onto std::async tasks kept in tasks_. Stop takes the source and
 * the thread out under mu_ but stops and joins them outside it, because wndProc on that thread
 * also takes mu_.
 */
#include "sleep/sleep_detector.h"

#include <chrono>
#include <exception>

#include "core/text_log.h"

namespace veltrano::sleep {

SleepDetector::SleepDetector(std::string systemBusAddress) : systemBusAddress_(std::move(systemBusAddress)) {}

SleepDetector::~SleepDetector() {
  // Stopping first ends the detector thread; the futures are then moved out and waited for without
  // holding tasksMu_.
  Stop();
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.wait();
}

void SleepDetector::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

bool SleepDetector::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

void SleepDetector::SetOnSleepCallback(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  onSleepCallback_ = std::move(callback);
}

void SleepDetector::SetOnWakeCallback(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  onWakeCallback_ = std::move(callback);
}

void SleepDetector::Start() {
  std::unique_lock lock(mu_);
  if (isRunning_) return;
  isRunning_ = true;
  events_ = makePowerEvents(systemBusAddress_);
  thread_ = std::thread(&SleepDetector::messageLoop, this, events_);
}

void SleepDetector::Stop() {
  std::shared_ptr<PowerEvents> events;
  std::thread thread;
  {
    std::unique_lock lock(mu_);
    if (!isRunning_) return;
    isRunning_ = false;
    events = std::move(events_);
    thread = std::move(thread_);
  }
  events->stop();
  thread.join();
}

void SleepDetector::messageLoop(std::shared_ptr<PowerEvents> events) {
  // An exception leaving a std::thread would end the process; caught here, it ends only sleep
  // detection for this run.
  try {
    events->run(*this);
  } catch (const std::exception& e) {
    core::textLogf("Sleep detector panic recovered: {}", e.what());
  }
}

std::optional<intptr_t> SleepDetector::wndProc(uint32_t message, uintptr_t wParam) {
  if (message != kWmPowerBroadcast) return std::nullopt;
  if (wParam == kPbtApmSuspend) {
    suspending(nullptr);
    return 1;
  }
  std::function<void()> callback;
  // The wake callback does not depend on enabled_; resume after user input (7) and every other
  // code get the default handling.
  if (wParam == kPbtApmResumeAutomatic) {
    core::textLog("System resuming from sleep");
    std::shared_lock lock(mu_);
    callback = onWakeCallback_;
  } else {
    return std::nullopt;
  }
  if (callback) startTask(std::move(callback));
  return 1;
}

void SleepDetector::suspending(std::function<void()> handled) {
  core::textLog("System entering sleep mode");
  std::function<void()> callback;
  {
    std::shared_lock lock(mu_);
    if (enabled_) callback = onSleepCallback_;
  }
  if (!callback && !handled) return;
  // The callback runs first and handled after it, so handled runs only once the sleep callback has
  // returned.
  startTask([callback = std::move(callback), handled = std::move(handled)] {
    if (callback) callback();
    if (handled) handled();
  });
}

void SleepDetector::startTask(std::function<void()> callback) {
  std::lock_guard lock(tasksMu_);
  std::erase_if(tasks_, [](const std::future<void>& t) {
    return t.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // A future from std::async blocks in its destructor, so keeping it here is what lets wndProc
  // return before the callback ends.
  tasks_.push_back(std::async(std::launch::async, std::move(callback)));
}

}  // namespace veltrano::sleep
