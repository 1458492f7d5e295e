/*
 * Asks the kernel which route a send toward an address would take, without sending anything.
 * pathTo connects a throwaway UDP socket, optionally carrying the tunnel's mark so that policy
 * rules treat it like the tunnel's own sockets. It then reads the chosen source address through
 * localAddressOf; a connect error is sorted by isNoNetworkError.
 */
#include "network/route_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection/server_silence.h"

namespace veltrano::network {

std::string localAddressOf(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (local.ss_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
  if (local.ss_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
  if (bytes == nullptr || ::inet_ntop(local.ss_family, bytes, text, sizeof text) == nullptr) return "";
  return text;
}

Path pathTo(const std::string& address, std::uint32_t mark) {
  sockaddr_storage target{};
  socklen_t size = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // A datagram connect sends nothing, so the port only completes the address.
    v4->sin_port = htons(9);
    size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    size = sizeof(sockaddr_in6);
  } else {
    // Text that is no address literal gives a default Path: routed, with no source.
    return {};
  }
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made says nothing of the network, so routed stays true.
  if (fd < 0) return {};
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  Path path;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) == 0) {
    path.source = localAddressOf(fd);
  } else {
    path.routed = !connection::isNoNetworkError(errno);
  }
  ::close(fd);
  return path;
}

}  // namespace veltrano::network
