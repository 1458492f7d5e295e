/*
 * Creates a named network namespace with the ip tool and brings up its loopback. It collects the
 * error output of every failed ip command and deletes the namespace in the destructor if it was
 * added. runInside enters the namespace on a new thread, so the calling thread stays where it was.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "../../main/tests/test_program.h"

namespace veltrano::shell::testing {

namespace {
constexpr const char* kIp = "/usr/sbin/ip";
}  // namespace

NetworkNamespace::NetworkNamespace(std::string name, std::filesystem::path scratch)
    : name_(std::move(name)), scratch_(std::move(scratch)) {
  added_ = ip({"netns", "add", name_});
  // Loopback is brought up only if adding the namespace succeeded.
  made_ = added_ && ip({"-n", name_, "link", "set", "lo", "up"});
}

// Also after a failed set-up: everything the namespace held goes with it.
NetworkNamespace::~NetworkNamespace() {
  if (added_) ip({"netns", "delete", name_});
}

bool NetworkNamespace::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  app::testing::TestProgram command(argv, {}, scratch_ / ("ip-" + name_ + ".stderr"));
  if (command.wait() == 0) return true;
  // Error output from several failed commands is appended in order.
  error_ += command.standardError();
  return false;
}

std::vector<std::string> NetworkNamespace::exec() const { return {kIp, "netns", "exec", name_}; }

bool NetworkNamespace::runInside(const std::function<void()>& fn) const {
  bool entered = false;
  std::thread inside([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, which is why this runs on a separate thread that is
    // then joined.
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) fn();
  });
  inside.join();
  return entered;
}

}  // namespace veltrano::shell::testing
