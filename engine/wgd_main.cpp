// veltrano-wgd [-f|--foreground] IFNAME: the engine on a TUN device, configured through
// /var/run/wireguard/IFNAME.sock so that the stock wg tool can read and set it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/device.h"
#include "engine/tun_linux.h"
#include "engine/uapi_socket.h"

using namespace veltrano::engine;

namespace {

// The MTU given to the new TUN device.
constexpr int kDefaultMtu = 1420;

int usage() {
  fmt::print(stderr, "usage: veltrano-wgd [-f|--foreground] IFNAME\n");
  return 2;
}

// LOG_LEVEL "debug" or "verbose" shows every message and "silent" shows none. Unset or any other
// value shows error-level messages only.
LogLevel level_from_environment() {
  const char* value = std::getenv("LOG_LEVEL");
  const std::string level = value != nullptr ? value : "";
  if (level == "debug" || level == "verbose") return LogLevel::verbose;
  if (level == "silent") return LogLevel::silent;
  return LogLevel::error;
}

// Forks; the parent waits for the child's start-up result and exits with it.
int daemonize(int& report_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    ::close(fds[1]);
    char status = 1;
    const bool got = ::read(fds[0], &status, 1) == 1;
    // _Exit skips destructors, so the parent leaves the socket file, which the child still serves,
    // in place. A child that exits before reporting makes the read fail, and the parent exits with
    // 1.
    std::_Exit(got ? status : 1);
  }
  ::close(fds[0]);
  ::setsid();
  // setsid detaches the child from the terminal's session. The pipe's write end is kept for
  // report.
  report_fd = fds[1];
  return 0;
}

// Sends the start-up status once. Later calls, and foreground runs where report_fd stays -1, do
// nothing.
void report(int& report_fd, char status) {
  if (report_fd < 0) return;
  [[maybe_unused]] auto written = ::write(report_fd, &status, 1);
  ::close(report_fd);
  report_fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-f" || arg == "--foreground") {
      foreground = true;
    } else if (name.empty() && !arg.empty() && arg[0] != '-') {
      name = arg;
    } else {
      return usage();
    }
  }
  if (name.empty()) return usage();

  const LogLevel threshold = level_from_environment();
  Logger logger = [threshold, name](LogLevel level, std::string_view message) {
    // Example: with the error threshold, a verbose message is dropped and an error message is
    // printed. With silent, both are dropped.
    if (threshold == LogLevel::silent || (level == LogLevel::verbose && threshold != LogLevel::verbose)) return;
    fmt::print(stderr, "({}) {}\n", name, message);
  };

  // Signals are taken through a signalfd; every thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writes to a closed peer fail with an error instead of killing the
  // daemon.
  signal(SIGPIPE, SIG_IGN);

  auto tun = create_linux_tun(name, kDefaultMtu);
  if (!tun) {
    fmt::print(stderr, "veltrano-wgd: {}\n", tun.error());
    return 1;
  }
  // The socket takes the name the device actually got, which can differ from the one requested.
  name = (*tun)->name();
  auto socket = UapiSocket::listen(name);
  if (!socket) {
    fmt::print(stderr, "veltrano-wgd: {}\n", socket.error());
    return 1;
  }

  // The TUN device and socket are created before the fork, so their errors reach the terminal and
  // the exit status directly.
  int report_fd = -1;
  if (!foreground) {
    if (daemonize(report_fd) != 0) {
      fmt::print(stderr, "veltrano-wgd: cannot start in the background: {}\n", std::strerror(errno));
      return 1;
    }
  }
  // The signalfd is made after the fork, so it belongs to the process that runs the device.
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  // The daemon ends when its interface is deleted, as after "ip link del".
  const int gone_fd = ::eventfd(0, EFD_CLOEXEC);
  // The adapter-gone callback adds 1 to the eventfd, which makes gone_fd readable for the main
  // loop.
  auto device = Device::create(std::move(*tun), DeviceOptions{.logger = logger, .on_adapter_gone = [gone_fd] {
                                                                const std::uint64_t one = 1;
                                                                [[maybe_unused]] auto n = ::write(gone_fd, &one, sizeof one);
                                                              }});
  if (!device || signal_fd < 0) {
    fmt::print(stderr, "veltrano-wgd: {}\n", device ? std::string("signalfd failed") : device.error());
    report(report_fd, 1);
    return 1;
  }
  logger(LogLevel::verbose, "device started");
  // Only at this point does the waiting parent exit with 0.
  report(report_fd, 0);
  if (!foreground) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }

  while (true) {
    pollfd fds[3] = {{socket->fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {gone_fd, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 3, -1) < 0) continue;
    // A signal or the interface's removal ends the loop even when a client is also waiting.
    if ((fds[1].revents | fds[2].revents) & POLLIN) break;
    // Connections are served one at a time on this thread, which blocks the loop until each client
    // is done.
    if (fds[0].revents & POLLIN) socket->serve_connection(**device);
  }
  logger(LogLevel::verbose, "shutting down");
  (*device)->close();
  return 0;
}
