/*
 * POSIX versions of the shell's socket helpers, each a thin call over poll, fcntl, send or recv.
 * The waker is an eventfd: wake adds one to its counter, which makes it readable, and drain reads
 * the whole counter back to zero in one call.
 */
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "socket_io.h"

namespace veltrano::shell::sockets {

int pollAll(std::vector<pollfd>& fds, int timeoutMs) { return ::poll(fds.data(), fds.size(), timeoutMs); }

bool waitFor(socket_t fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A negative timeout is passed through to poll, which then waits without end; EINTR restarts
    // the wait with the full timeout.
    int n = ::poll(&p, 1, int(timeout.count()));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void setNonBlocking(socket_t fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void closeConnection(socket_t fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

long sendSome(socket_t fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

long receiveSome(socket_t fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }

bool lastCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

Waker::Waker() : handle_(::eventfd(0, EFD_CLOEXEC)) {}

Waker::~Waker() { ::close(handle_); }

void Waker::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(handle_, &one, sizeof one);
}

void Waker::drain() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t drained = ::read(handle_, &count, sizeof count);
}

}  // namespace veltrano::shell::sockets
