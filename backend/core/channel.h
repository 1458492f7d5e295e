#pragma once
// Bounded multi-producer multi-consumer queue. Waits end on a deadline or when a Context ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "context.h"
#include "wait.h"

namespace veltrano::core {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts `value` in the queue, waiting for room until `deadline`. False when the time ran out.
  bool sendUntil(T value, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!waitUntil(notFull_, lock, deadline, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  bool trySend(T value) { return sendUntil(std::move(value), Clock::time_point::min()); }

  // Takes the oldest value, waiting until `deadline` or until `ctx` ends. Once `ctx` has ended
  // nothing is taken, so a value queued after the end stays in the queue.
  std::optional<T> receiveUntil(const Context& ctx, Clock::time_point deadline) {
    auto wake = ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!waitUntil(notEmpty_, lock, deadline, [&] { return !items_.empty() || ctx.done(); })) return std::nullopt;
    if (ctx.done() || items_.empty()) return std::nullopt;
    return takeFront(lock);
  }

  std::optional<T> receiveUntil(Clock::time_point deadline) {
    return receiveUntil(Context::background(), deadline);
  }

  std::optional<T> tryReceive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeFront(lock);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T takeFront(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace veltrano::core
