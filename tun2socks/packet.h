// IPv4 packets as they cross the TUN device: header fields, checksums kept valid while addresses
// and ports are rewritten, and UDP datagrams built (and fragmented) for the way back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrano::tun2socks {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Big-endian fields.
inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

// Addresses and ports in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A whole, unfragmented IPv4 TCP or UDP packet; nullptr fields for anything else.
struct ParsedPacket {
  std::uint8_t protocol = 0;
  std::size_t total_size = 0;      // the IPv4 total length
  std::size_t header_size = 0;     // IPv4 header
  std::size_t transport_size = 0;  // TCP or UDP header
  Endpoint source;
  Endpoint destination;
  std::uint8_t tcp_flags = 0;
};

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// False for anything but a well-formed IPv4 TCP or UDP packet that is not a fragment.
bool parse_packet(std::span<const std::uint8_t> packet, ParsedPacket& out);

// Rewrites the source and destination of a parsed TCP or UDP packet in place; the IPv4 and
// transport checksums are updated incrementally.
void rewrite_endpoints(std::span<std::uint8_t> packet, const ParsedPacket& parsed, Endpoint source,
                       Endpoint destination);

std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;

// The IPv4 and UDP headers (kIpv4HeaderSize + kUdpHeaderSize bytes) of a datagram carrying
// `payload`, checksums included.
void write_udp_headers(Endpoint source, Endpoint destination, std::span<const std::uint8_t> payload,
                       std::uint16_t id, std::uint8_t* out);

// The IPv4 header of the fragment that carries the datagram's bytes [offset, offset + size)
// (counted after the IPv4 header), derived from the datagram's own IPv4 header.
void write_fragment_header(const std::uint8_t* datagram_header, std::size_t offset, std::size_t size, bool more,
                           std::uint8_t* out);

}  // namespace veltrano::tun2socks
