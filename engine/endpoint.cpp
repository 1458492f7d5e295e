/*
 * Converts peer addresses between text, kernel sockaddr structures and one stored layout: a
 * sockaddr_in6 in which IPv4 appears as an IPv4-mapped IPv6 address. parse and from_sockaddr are
 * the two ways in. to_string, to_sockaddr and identity_bytes read that layout back out, unmapping
 * IPv4 where the target needs it. The local source address and interface take part only in
 * equality and has_source.
 */
#include "engine/endpoint.h"

#include <charconv>
#include <cstring>

#include "engine/ip_prefix.h"

namespace veltrano::engine {

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  // The last colon splits host from port, so the colons of an IPv6 address stay with the host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume every character, so an empty port, "80x" or 70000 are refused.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  const auto address = IpAddress::parse(host);
  if (!address || address->v6 != bracketed) return std::nullopt;
  Endpoint out;
  out.address.sin6_family = AF_INET6;
  out.address.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (address->v6) {
    std::memcpy(&out.address.sin6_addr, address->bytes.data(), 16);
  } else {
    // The result is ::ffff:a.b.c.d. Bytes 0–9 stay zero from the value-initialised address, bytes
    // 10 and 11 are 0xff, and the IPv4 bytes fill 12–15.
    out.address.sin6_addr.s6_addr[10] = 0xff;
    out.address.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&out.address.sin6_addr.s6_addr[12], address->bytes.data(), 4);
  }
  return out;
}

Endpoint Endpoint::from_sockaddr(const sockaddr* sa) {
  Endpoint out;
  if (sa->sa_family == AF_INET6) {
    // flowinfo is cleared, so to_sockaddr never sends a received flow label back.
    std::memcpy(&out.address, sa, sizeof(sockaddr_in6));
    out.address.sin6_flowinfo = 0;
  } else if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    out.address.sin6_family = AF_INET6;
    out.address.sin6_port = v4->sin_port;
    out.address.sin6_addr.s6_addr[10] = 0xff;
    out.address.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&out.address.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  }
  return out;
}

bool Endpoint::is_v4() const { return IN6_IS_ADDR_V4MAPPED(&address.sin6_addr); }

std::string Endpoint::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  const unsigned port = ntohs(address.sin6_port);
  if (is_v4()) {
    inet_ntop(AF_INET, &address.sin6_addr.s6_addr[12], buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &address.sin6_addr, buffer, sizeof buffer);
  return "[" + std::string(buffer) + "]:" + std::to_string(port);
}

std::span<const std::uint8_t> Endpoint::identity_bytes(std::uint8_t (&buffer)[18]) const {
  // The 16 address bytes come first, then the port in network byte order. Source and scope id are
  // left out.
  std::memcpy(buffer, &address.sin6_addr, 16);
  std::memcpy(buffer + 16, &address.sin6_port, 2);
  return {buffer, sizeof buffer};
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage& out, bool dual_stack) const {
  std::memset(&out, 0, sizeof out);
  // An IPv4-only socket needs a real sockaddr_in, built from bytes 12–15 of the mapped address. A
  // dual-stack socket takes the mapped form as it is. The returned length tells the caller which
  // form was written.
  if (!dual_stack && is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = address.sin6_port;
    std::memcpy(&v4->sin_addr, &address.sin6_addr.s6_addr[12], 4);
    return sizeof(sockaddr_in);
  }
  std::memcpy(&out, &address, sizeof address);
  return sizeof(sockaddr_in6);
}

bool Endpoint::has_source() const { return !IN6_IS_ADDR_UNSPECIFIED(&source); }

bool Endpoint::operator==(const Endpoint& other) const {
  // flowinfo is not compared.
  return address.sin6_family == other.address.sin6_family && address.sin6_port == other.address.sin6_port &&
         std::memcmp(&address.sin6_addr, &other.address.sin6_addr, 16) == 0 &&
         address.sin6_scope_id == other.address.sin6_scope_id &&
         std::memcmp(&source, &other.source, sizeof source) == 0 && source_interface == other.source_interface;
}

}  // namespace veltrano::engine
