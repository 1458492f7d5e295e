// Helper threads that share the encryption or decryption of one batch of packets with the thread
// that owns the batch. The owner keeps the order: it prepares the batch, lets the workers seal or
// open the packets in any order, and sends or delivers them in the original order afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/wake_word.h"

namespace veltrano::engine {

// Helpers per direction on a machine with this many cores. Below 4 cores there are none: the two
// directions' own threads, the peer's traffic and the kernel already fill the cores, and waking a
// helper costs more than the crypto it takes over.
std::size_t batch_helpers(std::size_t cores);

class BatchWorkers {
 public:
  // `after_batch`, when set, runs on every thread that took part in a batch once its share is done
  // (the data path clears the thread's cipher key there).
  explicit BatchWorkers(std::size_t helpers, void (*after_batch)() = nullptr);
  ~BatchWorkers();
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  std::size_t helpers() const { return helpers_.size(); }

  // Calls fn(i) for every i below count, on this thread and the helpers; returns when all are done.
  // Only one thread may call run at a time.
  template <class F>
  void run(std::size_t count, F& fn) {
    run_erased(count, &fn, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); });
  }

  static constexpr std::size_t kChunk = 8;
  static constexpr std::size_t kMinParallel = 2 * kChunk;
  static constexpr std::size_t kMaxCount = 0xffff;  // larger batches are cut into runs of this size

 private:
  using Call = void (*)(void*, std::size_t);
  void run_erased(std::size_t count, void* fn, Call call);
  void run_parallel(std::size_t count, void* fn, Call call);
  // Takes chunks of the batch `claim` was read for until none is left or a later batch began;
  // returns how many items it did.
  std::size_t work(std::uint64_t claim, void* fn, Call call);
  void helper_loop();

  // The batch being shared, in one word so that a helper can never take a chunk of a batch it did
  // not read the function of: generation (32 bits), item count (16), next unclaimed item (16).
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<void*> fn_{nullptr};
  std::atomic<Call> call_{nullptr};
  WakeWord done_;        // items finished in the current batch
  WakeWord generation_;  // bumped per batch: what sleeping helpers wait on
  std::atomic<bool> stopping_{false};
  void (*const after_batch_)();
  std::vector<std::thread> helpers_;
};

}  // namespace veltrano::engine
