#pragma once
// Test support: a network namespace of the test's own with only its loopback up, deleted again by
// the destructor. Programs start in it with `ip netns exec`; this process opens sockets in it from
// a thread that entered it (a socket stays in the namespace it was made in, whichever thread uses
// it later).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltrano::shell::testing {

class NetworkNamespace {
 public:
  // `scratch` holds the `ip` commands' error output.
  NetworkNamespace(std::string name, std::filesystem::path scratch);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // False when the namespace could not be made; `error()` says why.
  bool made() const { return made_; }
  const std::string& error() const { return error_; }

  // The words that run a command in the namespace.
  std::vector<std::string> exec() const;
  // Runs `fn` on a thread inside the namespace and waits for it; false when it could not enter.
  bool runInside(const std::function<void()>& fn) const;

 private:
  bool ip(const std::vector<std::string>& args);

  std::string name_;
  std::filesystem::path scratch_;
  bool added_ = false;
  bool made_ = false;
  std::string error_;
};

}  // namespace veltrano::shell::testing
