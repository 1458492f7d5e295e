#include "engine/workers.h"

namespace veltrano::engine {

BatchWorkers::BatchWorkers(std::size_t helpers, void (*after_batch)()) : after_batch_(after_batch) {
  for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

BatchWorkers::~BatchWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_cv_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void BatchWorkers::work(std::size_t count, void* fn, Call call) {
  while (true) {
    const std::size_t begin = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= count) return;
    const std::size_t end = begin + kChunk < count ? begin + kChunk : count;
    for (std::size_t i = begin; i < end; ++i) call(fn, i);
  }
}

void BatchWorkers::run_erased(std::size_t count, void* fn, Call call) {
  if (helpers_.empty() || count < kMinParallel) {
    for (std::size_t i = 0; i < count; ++i) call(fn, i);
    if (after_batch_ != nullptr) after_batch_();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    next_.store(0, std::memory_order_relaxed);
    count_ = count;
    fn_ = fn;
    call_ = call;
    busy_ = helpers_.size();
    ++generation_;
  }
  start_cv_.notify_all();
  work(count, fn, call);
  if (after_batch_ != nullptr) after_batch_();
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return busy_ == 0; });
}

void BatchWorkers::helper_loop() {
  std::uint64_t seen = 0;
  while (true) {
    std::size_t count;
    void* fn;
    Call call;
    {
      std::unique_lock lock(mutex_);
      start_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      count = count_;
      fn = fn_;
      call = call_;
    }
    work(count, fn, call);
    if (after_batch_ != nullptr) after_batch_();
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_cv_.notify_one();
  }
}

}  // namespace veltrano::engine
