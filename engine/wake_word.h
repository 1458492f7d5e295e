// A 32-bit word that threads wait on until it changes. On Linux the atomic's own wait and notify (a
// futex). On Windows GCC 12's libstdc++ builds atomic waits on a shared table of mutexes and
// condition variables that can lose a wake-up (a batch owner slept for good under Wine), so there
// the word has a mutex and condition variable of its own: a waiter checks the word under the mutex,
// and a waker takes the mutex after changing the word, so the wake-up cannot fall between the check
// and the sleep.
#pragma once

#include <atomic>
#include <cstdint>
#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace veltrano::engine {

class WakeWord {
 public:
  std::atomic<std::uint32_t>& word() { return word_; }

#ifdef _WIN32
  void wait(std::uint32_t old) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return word_.load(std::memory_order_acquire) != old; });
  }
  void notify_one() { notify_all(); }
  void notify_all() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
#else
  void wait(std::uint32_t old) { word_.wait(old, std::memory_order_acquire); }
  void notify_one() { word_.notify_one(); }
  void notify_all() { word_.notify_all(); }
#endif

 private:
  std::atomic<std::uint32_t> word_{0};
#ifdef _WIN32
  std::mutex mutex_;
  std::condition_variable changed_;
#endif
};

}  // namespace veltrano::engine
