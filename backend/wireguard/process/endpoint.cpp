/*
 * Splits host:port endpoints into host and port with the failure texts the config checks report,
 * tells literal IPv4 and IPv6 addresses from names with inet_pton, and joins a host and port back,
 * bracketing any host that holds a colon.
 */
#include "endpoint.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace veltrano::wireguard::process {

core::Result<HostPort> splitHostPort(std::string_view endpoint) {
  auto failure = [&](std::string_view why) { return core::failf("address {}: {}", endpoint, why); };
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  std::string_view host;
  if (endpoint.starts_with('[')) {
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in address");
    if (close + 1 == endpoint.size()) return failure("missing port in address");
    // The last colon must follow ']' directly: "[::1]x:1" has no port there, while "[::1]::1" has
    // a second colon after the bracket.
    if (close + 1 != colon) return failure(endpoint[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = endpoint.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return failure("unexpected '[' in address");
  } else {
    host = endpoint.substr(0, colon);
    // A bare IPv6 address such as "2001:db8::1:51820" leaves colons in the host part.
    if (host.find(':') != std::string_view::npos) return failure("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return failure("unexpected '[' in address");
  }
  std::string_view port = endpoint.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return failure("unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

bool isIPv4Literal(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool isIPv6Literal(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace veltrano::wireguard::process
