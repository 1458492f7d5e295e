#pragma once
// One running instance per key: the first process to take the key listens on a local channel named
// after it (Linux: an abstract socket; Windows: a session's named mutex and a named pipe); a later
// launch hands its arguments and working directory to that process and ends. Only processes of the
// same user are heard, and only a holder of the same user is told anything: when another user's
// process holds the name, this one runs without the lock.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace veltrano::shell {

class SingleInstance {
 public:
  // Takes the key. When another process of this user holds it, hands `args` and the working
  // directory over to it and answers null once that process has taken them. `onSecondLaunch` runs on a thread of the
  // lock's own for every later launch, before that launch is told it may end.
  static core::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& key,
                                                               const std::vector<std::string>& args,
                                                               std::function<void()> onSecondLaunch);
  ~SingleInstance();

  // The platform's hold on the key: what listens for later launches. Deleted where it is defined.
  struct Hold;
  struct HoldDeleter {
    void operator()(Hold* hold) const;
  };
  using HoldPtr = std::unique_ptr<Hold, HoldDeleter>;
  // What one try at the key came to: this process took it, or its holder took this launch, was
  // not there (starting or ending), or runs as another user.
  enum class Holder { taken, handedOver, absent, foreign };

 private:
  // The platform's one try (single_instance_linux.cpp, _win32.cpp). On `taken`, `*made` is this
  // process's instance, listening with `onSecondLaunch`; otherwise the hand-over of `args` as
  // acquire() describes it.
  static core::Result<Holder> tryKey(const std::string& key, const std::vector<std::string>& args,
                                     std::function<void()>& onSecondLaunch, std::unique_ptr<SingleInstance>* made);
  // Starts the listener when there is a hold.
  SingleInstance(HoldPtr hold, std::function<void()> onSecondLaunch);
  void serve();

  const HoldPtr hold_;  // null: running without the lock
  const std::function<void()> onSecondLaunch_;
  std::thread listener_;
};

}  // namespace veltrano::shell
