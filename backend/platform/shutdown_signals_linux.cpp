/*
 * The signal handler only writes a byte to a pipe, and a watcher thread reads it and calls the
 * function outside signal context. The destructor first restores the old handlers. It then writes
 * 'q' so the watcher returns, and closes the pipe once the watcher is joined.
 */
#include "platform/shutdown_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace veltrano::platform {

namespace {

int signalPipe[2] = {-1, -1};
struct sigaction previousInt {}, previousTerm {};

void onSignal(int) {
  // write may change errno, so the handler saves and restores it for the code it interrupted.
  int saved = errno;
  char byte = 's';
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignalFn) {
  // If the pipe cannot be made, no handler is installed and no watcher starts, so the destructor
  // does nothing.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
  watcher_ = std::thread([fn = std::move(onSignalFn), readEnd = signalPipe[0]] {
    char byte = 0;
    while (true) {
      ssize_t n = ::read(readEnd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error ends the watcher just like the quit byte does.
      if (n <= 0 || byte == 'q') return;
      fn();
    }
  });
}

ShutdownSignals::~ShutdownSignals() {
  if (!watcher_.joinable()) return;
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  char quit = 'q';
  [[maybe_unused]] auto n = ::write(signalPipe[1], &quit, 1);
  watcher_.join();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace veltrano::platform
