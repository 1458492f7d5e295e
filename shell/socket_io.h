#pragma once
// The socket calls of the shell's loopback servers that differ between POSIX sockets and Winsock:
// polling, non-blocking mode, closing, sending without a broken-pipe signal, and a wake-up a poll
// loop can wait on beside its sockets. Everything else is the same call on both.

#include <httplib.h>  // socket_t and the system's socket headers

#include <chrono>
#include <cstddef>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace veltrano::shell::sockets {

// Waits until one of `fds` has what it asks for (POLLIN, POLLOUT), at most `timeout` (negative:
// without end). The number ready; 0 on timeout; -1 on error.
int pollAll(std::vector<pollfd>& fds, int timeoutMs);
// True when `fd` has `events` within `timeout`; an interrupted wait is resumed.
bool waitFor(socket_t fd, short events, std::chrono::milliseconds timeout);

void setNonBlocking(socket_t fd);
// Shuts the connection down both ways and closes it.
void closeConnection(socket_t fd);
// Sends without raising a broken-pipe signal; the bytes sent, or -1.
long sendSome(socket_t fd, const char* data, std::size_t size);
long receiveSome(socket_t fd, char* data, std::size_t size);
// True when the last failed call of this thread would have blocked or was interrupted.
bool lastCallWouldBlock();

// A wake-up for a poll loop: wake() makes handle() readable until drain().
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  socket_t handle() const { return handle_; }
  void wake();
  void drain();

 private:
  socket_t handle_;
};

}  // namespace veltrano::shell::sockets
