/*
 * Linux versions of the socket wrappers, mapped straight onto POSIX calls, so errors are already
 * plain errno values.
 */
#include "tun2socks/socket_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrano::tun2socks {

// The flags are passed in socket's type argument, so the socket is non-blocking and close-on-exec
// from the moment it is created.
int open_socket(int family, int type) { return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void destroy_socket(int fd) { ::close(fd); }

int socket_error() { return errno; }

std::string socket_error_text(int error) { return std::strerror(error); }

bool start_connect(int fd, const sockaddr* address, socklen_t size) {
  // EINPROGRESS is the normal result of a non-blocking connect; its outcome is read later with
  // pending_error.
  return ::connect(fd, address, size) == 0 || errno == EINPROGRESS;
}

int pending_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

bool set_socket_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// MSG_NOSIGNAL stops a send on a closed connection from raising SIGPIPE; the send fails with EPIPE
// instead.
ssize_t send_bytes(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

ssize_t receive_bytes(int fd, void* data, std::size_t size) { return ::recv(fd, data, size, 0); }

void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace veltrano::tun2socks
