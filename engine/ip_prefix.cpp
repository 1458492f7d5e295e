/*
 * Parses and prints addresses and prefixes through inet_pton and inet_ntop. It also reads the
 * addresses and the claimed length from a raw IPv4 or IPv6 header. IpPrefix::parse builds on
 * IpAddress::parse and then clears the host bits, so texts naming the same network compare equal.
 */
#include "engine/ip_prefix.h"

#include <charconv>
#include <cstring>

#include "engine/socket_address.h"

namespace veltrano::engine {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so text too long to fit the buffer with its
  // terminator is refused.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress out;
  // IPv4 is tried first, so a dotted quad always stays v4 and fills only the first four bytes.
  if (inet_pton(AF_INET, buffer, out.bytes.data()) == 1) return out;
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) == 1) {
    out.v6 = true;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, substr takes the whole text and the length defaults to the full width, giving
  // a host prefix.
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned max_bits = address->v6 ? 128 : 32;
  unsigned bits = max_bits;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || bits > max_bits) {
      return std::nullopt;
    }
  }
  IpPrefix prefix{*address, static_cast<std::uint8_t>(bits)};
  for (unsigned i = bits; i < max_bits; ++i) prefix.address.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return prefix;
}

std::string IpPrefix::to_string() const { return address.to_string() + "/" + std::to_string(bits); }

std::optional<PacketAddresses> packet_addresses(const std::uint8_t* packet, std::size_t size) {
  if (size < 1) return std::nullopt;
  PacketAddresses out;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (size < 20) return std::nullopt;
    out.length = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
    std::memcpy(out.source.bytes.data(), packet + 12, 4);
    std::memcpy(out.destination.bytes.data(), packet + 16, 4);
  } else if (version == 6) {
    if (size < 40) return std::nullopt;
    // The IPv4 total length (bytes 2–3) includes the header. The IPv6 payload length (bytes 4–5)
    // does not, hence the added 40.
    out.length = 40 + (static_cast<std::size_t>(packet[4]) << 8 | packet[5]);
    out.source.v6 = out.destination.v6 = true;
    std::memcpy(out.source.bytes.data(), packet + 8, 16);
    std::memcpy(out.destination.bytes.data(), packet + 24, 16);
  } else {
    return std::nullopt;
  }
  // Bytes past the claimed length are accepted. A claimed length beyond the buffer, or below the
  // fixed header size, is refused.
  if (out.length > size || out.length < (version == 4 ? 20u : 40u)) return std::nullopt;
  return out;
}

}  // namespace veltrano::engine
