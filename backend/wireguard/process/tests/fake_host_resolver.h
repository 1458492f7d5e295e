#pragma once
// Test support: a resolver whose answers the test sets per family. An answer can be held back
// until the test releases it.

#include <atomic>
#include <map>
#include <mutex>

#include "wireguard/process/host_resolver.h"

namespace veltrano::wireguard::process::test {

class FakeHostResolver : public HostResolver {
 public:
  struct Answer {
    core::Result<std::vector<std::string>> addresses = std::vector<std::string>{};
    bool held = false;  // wait for release() before answering
  };

  void set(AddressFamily family, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[family] = std::move(answer);
  }
  void release() { released_.cancel(); }
  int lookups() const { return lookups_.load(); }

  core::Result<std::vector<std::string>> lookup(const std::string&, AddressFamily family) override {
    ++lookups_;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answers_[family];
    }
    if (answer.held) released_.wait();
    return answer.addresses;
  }

 private:
  std::mutex mu_;
  std::map<AddressFamily, Answer> answers_;
  core::Context released_ = core::Context::withCancel(core::Context::background());
  std::atomic<int> lookups_{0};
};

}  // namespace veltrano::wireguard::process::test
