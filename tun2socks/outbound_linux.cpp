/*
 * Keeps outbound sockets out of the tunnel on Linux by setting SO_BINDTODEVICE to the named
 * interface, SO_MARK to the mark, or both, on each new socket. No setup is needed at start.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tun2socks/proxy_server.h"

namespace veltrano::tun2socks {

// The interface is named on every socket (SO_BINDTODEVICE): one that comes back after it went away
// is found again.
std::expected<void, std::string> prepare_outbound(ProxyServer&) { return {}; }

std::expected<void, SocketError> bind_outbound(int fd, const ProxyServer& server) {
  // errno is read first, before formatting can change it.
  auto failed = [](std::string what) {
    const int error = errno;
    return std::unexpected(SocketError{error, fmt::format("{}: {}", what, std::strerror(error))});
  };
  // The length passed excludes the terminator.
  if (!server.outbound_interface.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, server.outbound_interface.c_str(),
                   static_cast<socklen_t>(server.outbound_interface.size())) != 0) {
    return failed(fmt::format("binding to interface {}", server.outbound_interface));
  }
  if (server.mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &server.mark, sizeof server.mark) != 0) {
    return failed(fmt::format("marking the socket {:#x}", server.mark));
  }
  return {};
}

// Only the mark counts, because a socket bound to a device does not follow routes.
bool outbound_follows_routes(const ProxyServer& server) { return server.mark != 0; }

}  // namespace veltrano::tun2socks
