#include "network/route_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection/server_silence.h"

namespace veltrano::network {

bool hasRouteTo(const std::string& address, std::uint32_t mark) {
  sockaddr_storage target{};
  socklen_t size = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    size = sizeof(sockaddr_in6);
  } else {
    return true;
  }
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) == 0 || !connection::isNoNetworkError(errno);
  ::close(fd);
  return routed;
}

}  // namespace veltrano::network
