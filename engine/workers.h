// Helper threads that share the encryption or decryption of one batch of packets with the thread
// that owns the batch. The owner keeps the order: it prepares the batch, lets the workers seal or
// open the packets in any order, and sends or delivers them in the original order afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrano::engine {

class BatchWorkers {
 public:
  // `after_batch`, when set, runs on every thread that took part in a batch once its share is done
  // (the data path clears the thread's cipher key there).
  explicit BatchWorkers(std::size_t helpers, void (*after_batch)() = nullptr);
  ~BatchWorkers();
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Calls fn(i) for every i below count, on this thread and the helpers; returns when all are done.
  // Only one thread may call run at a time.
  template <class F>
  void run(std::size_t count, F& fn) {
    run_erased(count, &fn, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); });
  }

 private:
  using Call = void (*)(void*, std::size_t);
  void run_erased(std::size_t count, void* fn, Call call);
  void work(std::size_t count, void* fn, Call call);
  void helper_loop();

  static constexpr std::size_t kChunk = 8;
  static constexpr std::size_t kMinParallel = 2 * kChunk;

  std::mutex mutex_;  // guards the fields up to busy_
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  std::uint64_t generation_ = 0;
  std::size_t count_ = 0;
  void* fn_ = nullptr;
  Call call_ = nullptr;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> next_{0};
  void (*const after_batch_)();
  std::vector<std::thread> helpers_;
};

}  // namespace veltrano::engine
