/*
 * Shared state behind Context handles, and the machinery that ends it. derive builds a child State
 * that holds its parent strongly and is listed in the parent weakly, takes the earlier of the two
 * deadlines, and hands any future deadline to one process-wide timer thread. State::end marks a
 * state ended once, wakes waiters, runs registered callbacks and then ends the children with the
 * same reason. background() has no state, so every Context method treats a null state as a context
 * that never ends.
 */
#include "context.h"
#include "wait.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrano::core {

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  // Held while callbacks run, so that dropping a registration waits for its callback to finish.
  std::recursive_mutex callbackMu;
  bool ended = false;
  // Set only by end; points at kCanceled or kDeadlineExceeded, and err() reads its name.
  const ErrorKind* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline() and err()
  // Weak, so a parent does not keep ended or dropped children alive.
  std::vector<std::weak_ptr<State>> children;
  // Keyed by ids from nextId so a Registration can erase exactly its own callback.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;

  void end(const ErrorKind* why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      // callbackMu is taken before mu, the same order Registration::reset uses, so dropping a
      // registration waits out this whole callback batch. It is recursive, so a callback that
      // cancels this context or drops a registration on it does not deadlock.
      std::lock_guard running(callbackMu);
      {
        std::lock_guard lock(mu);
        // Only the first end counts; a later cancel or deadline keeps the first reason.
        if (ended) return;
        ended = true;
        reason = why;
        // Swapping under the lock empties children and callbacks, so callbacks run with mu
        // released and may call done() or err() on this context.
        kids.swap(children);
        fns.swap(callbacks);
      }
      cv.notify_all();
      for (auto& [id, fn] : fns) fn();
    }
    // Children are ended after callbackMu is released; a child that ended already returns at its
    // own ended check.
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(why);
    }
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void add(Clock::time_point at, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      // The multimap keeps entries sorted by time and allows equal deadlines. Weak entries mean a
      // context dropped before its deadline is not kept alive.
      due_.emplace(at, std::move(state));
    }
    // Wakes run so it re-reads the earliest entry when the new one is due sooner than the one it
    // sleeps on.
    cv_.notify_one();
  }

 private:
  // The detached thread captures this, and the instance is never deleted, so the pointer stays
  // valid for the thread's whole life.
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        // The wait may end early on a notify, so the loop re-checks both the front entry and the
        // clock.
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      due_.erase(first);
      // mu_ is released before end because end runs callbacks, and those may derive contexts with
      // deadlines that call add, which takes mu_.
      lock.unlock();
      if (state) state->end(&kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;
};

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  if (parent) {
    std::unique_lock lock(parent->mu);
    // Example: a parent due in 1s and a child asking for 1h leaves the child due in 1s; a child
    // with no deadline also inherits the parent's.
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    // An ended parent ends the child at once with the parent's reason, so the child is never
    // listed in the parent or given to the timer.
    if (parent->ended) {
      const ErrorKind* why = parent->reason;
      lock.unlock();
      child->end(why);
      return child;
    }
    // Expired entries are pruned only once the list reaches 64, which bounds growth from
    // short-lived children without scanning on every derive.
    if (parent->children.size() >= 64) {
      std::erase_if(parent->children, [](const auto& weak) { return weak.expired(); });
    }
    // The child is listed under the same lock as the ended check. A concurrent end therefore
    // either finds the child in the list or was already seen above.
    parent->children.push_back(child);
  }
  if (child->deadline) {
    // A deadline already past ends the context here, without a trip through the timer thread.
    if (Clock::now() >= *child->deadline) {
      child->end(&kDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*child->deadline, child);
    }
  }
  return child;
}

}  // namespace

Context Context::background() { return Context(nullptr); }

Context Context::withCancel(const Context& parent) { return Context(derive(parent.state_, std::nullopt)); }

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(derive(parent.state_, deadline));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const {
  if (state_) state_->end(&kCanceled);
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->ended) return std::nullopt;
  // The reason pointer goes into the Error as its kind, so err()->is(kCanceled) matches through
  // wrappers.
  return Error(std::string(state_->reason->name), state_->reason);
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitUntil(Clock::time_point until) const {
  if (!state_) {
    // background never ends, so this only sleeps out the time and reports false.
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return core::waitUntil(state_->cv, lock, until, [&] { return state_->ended; });
}

void Context::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  // Without state the context never ends, so fn is dropped and the registration is empty.
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    // The ended check and the insert share one lock. A concurrent end therefore either swaps this
    // callback out and runs it, or has already ended, in which case fn runs below.
    if (!state_->ended) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // fn runs outside mu, so it may use the context freely.
  fn();
  return {};
}

void Context::Registration::reset() {
  if (auto s = state_.lock()) {
    // Taking callbackMu first makes the erase wait for a running batch; after end has swapped the
    // callbacks out, the erase finds nothing.
    std::lock_guard running(s->callbackMu);
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // This registration's own callback is dropped before it takes over the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

}  // namespace veltrano::core
