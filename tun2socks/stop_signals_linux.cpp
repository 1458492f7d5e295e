/*
 * Turns SIGINT and SIGTERM into readable events on a signalfd watched by the event loop, so a stop
 * request is handled by on_event in the loop rather than in a signal handler.
 */
#include "tun2socks/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tun2socks/log.h"

namespace veltrano::tun2socks {

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::start(EventLoop& loop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The signals must be blocked before signalfd is used; otherwise their default action still ends
  // the process instead of queuing them for the descriptor.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // SIGPIPE is ignored so a write to a closed socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
  std::unique_ptr<StopSignals> stop(new StopSignals(loop, fd));
  if (!loop.add(fd, kReadable, stop.get())) return std::unexpected(std::string("signalfd not watched"));
  return stop;
}

StopSignals::~StopSignals() {
  loop_.remove(fd_);
  ::close(fd_);
}

void StopSignals::on_event(std::uint32_t) {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so the loop drains every queued signal and stops when read
  // returns less than one full record.
  while (::read(fd_, &info, sizeof info) == sizeof info) {
    log(LogLevel::info, "signal {} received, stopping", info.ssi_signo);
    requested_ = true;
  }
}

}  // namespace veltrano::tun2socks
