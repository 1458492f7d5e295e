#pragma once
// Options for a loopback listening socket of this program. cpp-httplib's default sets SO_REUSEPORT,
// which lets a second listener of the same user bind the same port and take a share of its
// connections (and with them a bearer token or a sign-in code). SO_REUSEADDR alone lets a restart
// bind at once and shares the port with no one.

#include <sys/socket.h>

namespace veltrano::platform {

inline void reuseAddressOnly(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace veltrano::platform
