// A peer's UDP address. IPv4 endpoints are kept as IPv4-mapped IPv6 addresses so that one
// dual-stack socket serves both families.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/socket_address.h"

namespace veltrano::engine {

struct Endpoint {
  sockaddr_in6 address{};
  // The local address the peer's last datagram arrived at (IPv4 mapped like `address`), and its
  // interface: replies leave from there. All zero: the system picks.
  in6_addr source{};
  std::uint32_t source_interface = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  static std::optional<Endpoint> parse(std::string_view text);
  static Endpoint from_sockaddr(const sockaddr* sa);
  std::string to_string() const;
  bool is_set() const { return address.sin6_family == AF_INET6; }
  bool is_v4() const;
  // Address and port as bytes, the input of a cookie.
  std::span<const std::uint8_t> identity_bytes(std::uint8_t (&buffer)[18]) const;
  // The endpoint as a sockaddr of its own family (for an IPv4-only socket).
  socklen_t to_sockaddr(sockaddr_storage& out, bool dual_stack) const;

  bool has_source() const;
  // Same remote address and port, and same local source.
  bool operator==(const Endpoint& other) const;
};

}  // namespace veltrano::engine
