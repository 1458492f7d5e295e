// The system's socket address types (sockaddr_in6, in6_addr, socklen_t) and address conversions
// (inet_pton, inet_ntop, htons), from Winsock on Windows and the POSIX headers elsewhere; and the
// wildcard address a socket binds to.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>

namespace veltrano::engine {

struct AnyAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Every local address of the family (AF_INET or AF_INET6) at the port.
inline AnyAddress any_address(int family, std::uint16_t port) {
  AnyAddress any;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    any.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any.length = sizeof *a;
  }
  return any;
}

}  // namespace veltrano::engine
