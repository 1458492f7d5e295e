#pragma once
// One running instance per key: the first process to take the key listens on an abstract local
// socket named after it; a later launch hands its arguments and working directory to that process
// and ends. Only processes of the same user are heard, and only a holder of the same user is told
// anything: when another user's process holds the name, this one runs without the lock.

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

 private:
  SingleInstance(int fd, std::function<void()> onSecondLaunch);
  void serve();

  const int fd_;
  const std::function<void()> onSecondLaunch_;
  std::thread listener_;
};

}  // namespace veltrano::shell
