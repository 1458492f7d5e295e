// openUdpSocket (preflight.h) on POSIX sockets.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "preflight.h"
#include "wireguard/process/endpoint.h"

namespace veltrano::wireguard::process {

// Resolves numeric host and port only, with no name lookup. It then connects a UDP socket, which
// sends nothing but fails when no route or address fits, and closes it again.
core::Status openUdpSocket(const std::string& ip, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(ip.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return core::failf("dial udp {}: {}", joinHostPort(ip, port), gai_strerror(rc));
  }
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // errno is saved before close, which could overwrite it.
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  freeaddrinfo(found);
  // Reports the first failure, whether from socket or connect.
  if (err != 0) return core::failf("dial udp {}: {}", joinHostPort(ip, port), core::errnoText(err));
  return {};
}

}  // namespace veltrano::wireguard::process
