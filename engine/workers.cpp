#include "engine/workers.h"

#include <algorithm>

namespace veltrano::engine {
namespace {

// Rounds of checking before a thread sleeps: about as long as a batch takes to prepare, so a
// helper catches back-to-back batches and the owner the last chunks without a futex call.
constexpr int kSpinRounds = 2000;

std::uint64_t pack(std::uint32_t generation, std::size_t count, std::size_t next) {
  return (std::uint64_t{generation} << 32) | (std::uint64_t{static_cast<std::uint16_t>(count)} << 16) |
         static_cast<std::uint16_t>(next);
}
std::uint32_t generation_of(std::uint64_t claim) { return static_cast<std::uint32_t>(claim >> 32); }
std::size_t count_of(std::uint64_t claim) { return (claim >> 16) & 0xffff; }
std::size_t next_of(std::uint64_t claim) { return claim & 0xffff; }

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

std::size_t batch_helpers(std::size_t cores) { return cores < 4 ? 0 : std::min<std::size_t>(cores - 1, 3); }

BatchWorkers::BatchWorkers(std::size_t helpers, void (*after_batch)()) : after_batch_(after_batch) {
  for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

BatchWorkers::~BatchWorkers() {
  stopping_.store(true);
  generation_.word().fetch_add(1);
  generation_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void BatchWorkers::run_erased(std::size_t count, void* fn, Call call) {
  if (helpers_.empty() || count < kMinParallel) {
    for (std::size_t i = 0; i < count; ++i) call(fn, i);
  } else {
    for (std::size_t at = 0; at < count; at += kMaxCount) {
      const std::size_t part = std::min(count - at, kMaxCount);
      struct Shifted {
        void* fn;
        Call call;
        std::size_t at;
      } shifted{fn, call, at};
      run_parallel(part, &shifted, [](void* s, std::size_t i) {
        auto* from = static_cast<Shifted*>(s);
        from->call(from->fn, from->at + i);
      });
    }
  }
  if (after_batch_ != nullptr) after_batch_();
}

void BatchWorkers::run_parallel(std::size_t count, void* fn, Call call) {
  // The function first, then the claim that names its batch: a helper that sees the claim sees it.
  fn_.store(fn, std::memory_order_relaxed);
  call_.store(call, std::memory_order_relaxed);
  done_.word().store(0, std::memory_order_relaxed);
  const std::uint32_t generation = generation_of(claim_.load(std::memory_order_relaxed)) + 1;
  const std::uint64_t claim = pack(generation, count, 0);
  claim_.store(claim, std::memory_order_release);
  generation_.word().store(generation, std::memory_order_release);
  generation_.notify_all();
  const std::size_t mine = work(claim, fn, call);
  // Waits for the chunks the helpers took, not for every helper to have woken.
  std::uint32_t finished = done_.word().fetch_add(static_cast<std::uint32_t>(mine), std::memory_order_acq_rel) +
                           static_cast<std::uint32_t>(mine);
  for (int spin = 0; finished < count && spin < kSpinRounds; ++spin) {
    pause();
    finished = done_.word().load(std::memory_order_acquire);
  }
  while (finished < count) {
    done_.wait(finished);
    finished = done_.word().load(std::memory_order_acquire);
  }
}

std::size_t BatchWorkers::work(std::uint64_t claim, void* fn, Call call) {
  const std::uint32_t generation = generation_of(claim);
  std::size_t did = 0;
  while (true) {
    const std::size_t count = count_of(claim), next = next_of(claim);
    if (generation_of(claim) != generation || next >= count) return did;
    const std::size_t end = std::min(next + kChunk, count);
    if (!claim_.compare_exchange_weak(claim, pack(generation, count, end), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      continue;  // claim now holds the current word: another chunk, or a later batch's
    }
    for (std::size_t i = next; i < end; ++i) call(fn, i);
    did += end - next;
    claim = claim_.load(std::memory_order_acquire);
  }
}

void BatchWorkers::helper_loop() {
  std::uint32_t seen = 0;
  while (true) {
    std::uint32_t generation = generation_.word().load(std::memory_order_acquire);
    for (int spin = 0; generation == seen && spin < kSpinRounds; ++spin) {
      pause();
      generation = generation_.word().load(std::memory_order_acquire);
    }
    if (generation == seen) {
      generation_.wait(seen);
      continue;
    }
    seen = generation;
    if (stopping_.load()) return;
    const std::uint64_t claim = claim_.load(std::memory_order_acquire);
    if (generation_of(claim) != generation) continue;  // already a later batch: woken again for it
    void* fn = fn_.load(std::memory_order_relaxed);
    const Call call = call_.load(std::memory_order_relaxed);
    const std::size_t did = work(claim, fn, call);
    if (did == 0) continue;  // came too late for any chunk
    if (after_batch_ != nullptr) after_batch_();
    const std::uint32_t finished =
        done_.word().fetch_add(static_cast<std::uint32_t>(did), std::memory_order_acq_rel) + static_cast<std::uint32_t>(did);
    if (finished == count_of(claim)) done_.notify_one();
  }
}

}  // namespace veltrano::engine
