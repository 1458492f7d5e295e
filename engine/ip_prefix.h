// IPv4 and IPv6 addresses and prefixes as the engine handles them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::engine {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v6 = false;

  std::size_t size() const { return v6 ? 16 : 4; }
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress address;  // host bits cleared
  std::uint8_t bits = 0;

  // "10.0.0.0/8", "fd00::/64", or an address alone (a host prefix).
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpPrefix&) const = default;
};

// The source and destination of an IP packet; nothing when it is not a well-formed IPv4/IPv6 header.
struct PacketAddresses {
  IpAddress source;
  IpAddress destination;
  std::size_t length;  // total length the header claims
};
std::optional<PacketAddresses> packet_addresses(const std::uint8_t* packet, std::size_t size);

}  // namespace veltrano::engine
