#pragma once
// Options for a loopback listening socket of this program: it shares its port with no one.
//
// Linux: cpp-httplib's default sets SO_REUSEPORT, which lets a second listener of the same user
// bind the same port and take a share of its connections (and with them a bearer token or a
// sign-in code). SO_REUSEADDR alone lets a restart bind at once and shares the port with no one.
// Windows: SO_REUSEADDR there lets any socket bind a port that is in use and take over its
// connections, and a restart binds at once without it; SO_EXCLUSIVEADDRUSE alone keeps every
// other socket off the port.

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace veltrano::platform {

#if defined(_WIN32)
inline void reuseAddressOnly(SOCKET socket) {
  BOOL yes = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}
#else
inline void reuseAddressOnly(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
#endif

}  // namespace veltrano::platform
