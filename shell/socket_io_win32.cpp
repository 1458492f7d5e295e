/*
 * Winsock versions of the shell's socket helpers: WSAPoll stands in for poll, ioctlsocket for
 * fcntl and closesocket for close, and errors come from WSAGetLastError rather than errno.
 */
#include "socket_io.h"

#include "platform/winsock.h"

namespace veltrano::shell::sockets {

int pollAll(std::vector<pollfd>& fds, int timeoutMs) {
  return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
}

bool waitFor(socket_t fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::WSAPoll(&p, 1, int(timeout.count()));
    if (n >= 0) return n > 0;
    if (::WSAGetLastError() != WSAEINTR) return false;
  }
}

void setNonBlocking(socket_t fd) {
  u_long yes = 1;
  ::ioctlsocket(fd, FIONBIO, &yes);
}

void closeConnection(socket_t fd) {
  ::shutdown(fd, SD_BOTH);
  ::closesocket(fd);
}

// Winsock raises no signal on a broken connection.
long sendSome(socket_t fd, const char* data, std::size_t size) { return ::send(fd, data, static_cast<int>(size), 0); }

long receiveSome(socket_t fd, char* data, std::size_t size) { return ::recv(fd, data, static_cast<int>(size), 0); }

// WSAEINTR counts as would-block here too, matching the errno check on Linux.
bool lastCallWouldBlock() {
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

// WSAPoll waits on sockets only: a UDP socket on loopback connected to itself, which a datagram to
// itself makes readable. Nothing leaves the machine.
Waker::Waker() : handle_(INVALID_SOCKET) {
  // On any failure the waker keeps INVALID_SOCKET as its handle, which the destructor skips.
  if (!platform::startWinsock()) return;
  socket_t s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  // Binding to port 0 lets the system pick a free port; getsockname reads that port back, so
  // connect targets the socket's own address.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::closesocket(s);
    return;
  }
  // Non-blocking, so drain's recv loop ends with an error once the queued datagrams are read
  // instead of blocking.
  setNonBlocking(s);
  handle_ = s;
}

Waker::~Waker() {
  if (handle_ != INVALID_SOCKET) ::closesocket(handle_);
}

void Waker::wake() {
  char one = 1;
  ::send(handle_, &one, 1, 0);
}

void Waker::drain() {
  char buffer[64];
  while (::recv(handle_, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace veltrano::shell::sockets
