#pragma once
// Context: cancellation and deadlines along a parent chain, waitable from any thread.
// A Context is a cheap handle; copies share the same state. Ending a context ends all
// contexts derived from it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "error.h"

namespace veltrano::core {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and every context derived from it) with "context canceled".
  // Has no effect on an ended context or on background().
  void cancel() const;

  bool done() const;
  // Why the context ended: kCanceled or kDeadlineExceeded; an empty optional while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or `until` passes; true when the context has ended.
  bool waitUntil(Clock::time_point until) const;
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has ended already).
  // The callback is dropped when the returned registration is destroyed first.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for background()
};

}  // namespace veltrano::core
