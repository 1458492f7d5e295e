/*
 * Builds one answer to an IPv6 packet from the TUN device in a fixed 1280-byte buffer, and
 * rate-limits those answers. build_ipv6_refusal checks the addresses and uses find_upper_layer to
 * walk the extension headers. It then writes either a TCP reset or an ICMPv6 "administratively
 * prohibited" error. Both writers put down the mirrored IPv6 header first and compute the checksum
 * last, over the finished payload. Ipv6Refusal::answer builds the answer before asking the token
 * bucket, so packets that get no answer spend no token.
 */
#include "tun2socks/ipv6_refusal.h"

#include <algorithm>
#include <cstring>

#include "tun2socks/packet.h"

namespace veltrano::tun2socks {
namespace {

constexpr std::uint8_t kNextHopByHop = 0;
constexpr std::uint8_t kNextRouting = 43;
constexpr std::uint8_t kNextFragment = 44;
constexpr std::uint8_t kNextDestination = 60;
constexpr std::uint8_t kNextIcmpv6 = 58;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kIcmpv6HeaderSize = 8;
constexpr std::uint8_t kIcmpv6Unreachable = 1;
constexpr std::uint8_t kAdministrativelyProhibited = 1;
constexpr std::uint8_t kIcmpv6FirstInformational = 128;
constexpr std::uint8_t kHopLimit = 64;

bool unspecified(const std::uint8_t* address) {
  return std::all_of(address, address + 16, [](std::uint8_t b) { return b == 0; });
}
bool multicast(const std::uint8_t* address) { return address[0] == 0xff; }

// Where the upper-layer header starts and which it is, past the extension headers; nothing for a
// packet that is malformed or a fragment other than the first.
struct UpperLayer {
  std::size_t offset = 0;
  std::uint8_t protocol = 0;
  bool found = false;
};

UpperLayer find_upper_layer(std::span<const std::uint8_t> packet) {
  std::size_t offset = kIpv6HeaderSize;
  std::uint8_t next = packet[6];
  for (;;) {
    if (next == kNextHopByHop || next == kNextRouting || next == kNextDestination) {
      if (offset + 2 > packet.size()) return {};
      // Hdr Ext Len counts the 8-byte units beyond the first, so 0 means 8 bytes. The offset may
      // pass the end, and the next check or the final comparison catches that.
      const std::size_t length = (std::size_t{packet[offset + 1]} + 1) * 8;
      next = packet[offset];
      offset += length;
    } else if (next == kNextFragment) {
      // A nonzero fragment offset marks a later fragment, which holds no upper-layer header.
      if (offset + 8 > packet.size() || (load16(&packet[offset + 2]) & 0xFFF8) != 0) return {};
      next = packet[offset];
      offset += 8;
    } else {
      return {offset, next, offset <= packet.size()};
    }
  }
}

// The answer's IPv6 header: back from the refused packet's destination to its source.
void write_ipv6_header(std::span<const std::uint8_t> refused, std::size_t payload_size, std::uint8_t next,
                       std::uint8_t* out) {
  std::memset(out, 0, kIpv6HeaderSize);
  out[0] = 0x60;
  store16(out + 4, static_cast<std::uint16_t>(payload_size));
  out[6] = next;
  out[7] = kHopLimit;
  std::memcpy(out + 8, &refused[24], 16);
  std::memcpy(out + 24, &refused[8], 16);
}

// The upper-layer checksum over the IPv6 pseudo-header and `payload_size` bytes after the header.
std::uint16_t upper_layer_checksum(const std::uint8_t* packet, std::size_t payload_size, std::uint8_t next) {
  // The pseudo-header is the payload length, the next header and both addresses at bytes 8 to 39.
  // The checksum field must already be zero, which the memsets ensure.
  std::uint32_t sum = static_cast<std::uint32_t>(payload_size) + next;
  for (std::size_t i = 8; i < kIpv6HeaderSize; i += 2) sum += load16(packet + i);
  return internet_checksum({packet + kIpv6HeaderSize, payload_size}, sum);
}

std::size_t write_reset(std::span<const std::uint8_t> refused, std::size_t tcp_offset, std::uint8_t* out) {
  const std::uint8_t* syn = &refused[tcp_offset];
  const std::size_t end = std::min(refused.size(), kIpv6HeaderSize + load16(&refused[4]));
  const std::size_t header = static_cast<std::size_t>(syn[12] >> 4) * 4;
  // end is the lesser of the bytes read and what the payload length field declares. Take a SYN
  // with seq 1000, a 20-byte header and 10 bytes of data: it is acknowledged at 1011.
  const std::size_t data = end > tcp_offset + header ? end - tcp_offset - header : 0;
  write_ipv6_header(refused, kTcpHeaderSize, kProtocolTcp, out);
  std::uint8_t* tcp = out + kIpv6HeaderSize;
  std::memset(tcp, 0, kTcpHeaderSize);
  store16(tcp, load16(syn + 2));
  store16(tcp + 2, load16(syn));
  // The SYN takes one sequence number, its data the rest.
  store32(tcp + 8, load32(syn + 4) + 1 + static_cast<std::uint32_t>(data));
  tcp[12] = (kTcpHeaderSize / 4) << 4;
  // The sequence number stays zero. Because ACK is set, the acknowledgment number is what makes
  // the sender of the SYN accept the reset.
  tcp[13] = kTcpRst | kTcpAck;
  store16(tcp + 16, upper_layer_checksum(out, kTcpHeaderSize, kProtocolTcp));
  return kIpv6HeaderSize + kTcpHeaderSize;
}

std::size_t write_prohibited(std::span<const std::uint8_t> refused, std::uint8_t* out) {
  // At most 1232 bytes are quoted, so the answer never exceeds 1280; a 1500-byte packet gets a
  // 1280-byte answer.
  const std::size_t quoted = std::min(refused.size(), kIpv6MinMtu - kIpv6HeaderSize - kIcmpv6HeaderSize);
  const std::size_t payload = kIcmpv6HeaderSize + quoted;
  write_ipv6_header(refused, payload, kNextIcmpv6, out);
  std::uint8_t* icmp = out + kIpv6HeaderSize;
  std::memset(icmp, 0, kIcmpv6HeaderSize);
  icmp[0] = kIcmpv6Unreachable;
  icmp[1] = kAdministrativelyProhibited;
  std::memcpy(icmp + kIcmpv6HeaderSize, refused.data(), quoted);
  // The checksum is written last, so it covers the quoted bytes too.
  store16(icmp + 2, upper_layer_checksum(out, payload, kNextIcmpv6));
  return kIpv6HeaderSize + payload;
}

}  // namespace

std::size_t build_ipv6_refusal(std::span<const std::uint8_t> packet, std::span<std::uint8_t, kIpv6MinMtu> out) {
  if (packet.size() < kIpv6HeaderSize || !is_ipv6(packet)) return 0;
  // The destination address is at byte 24 and the source at byte 8.
  if (multicast(&packet[24]) || multicast(&packet[8]) || unspecified(&packet[8])) return 0;
  const UpperLayer upper = find_upper_layer(packet);
  if (!upper.found) return 0;
  if (upper.protocol == kProtocolTcp) {
    if (upper.offset + kTcpHeaderSize > packet.size()) return 0;
    const std::uint8_t flags = packet[upper.offset + 13];
    if (flags & kTcpRst) return 0;
    // A SYN-ACK or a bare ACK is no connection attempt, so it falls through to the ICMPv6 error.
    if ((flags & (kTcpSyn | kTcpAck)) == kTcpSyn) return write_reset(packet, upper.offset, out.data());
  }
  if (upper.protocol == kNextIcmpv6) {
    // Types below 128 are ICMPv6 errors, which never get an answer; echo requests and other
    // informational messages do.
    if (upper.offset >= packet.size() || packet[upper.offset] < kIcmpv6FirstInformational) return 0;
  }
  return write_prohibited(packet, out.data());
}

bool RefusalLimiter::allow(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - last_;
  last_ = now;
  // Refilling 0.1 s after the bucket ran dry adds 5 tokens. A negative elapsed time adds none. On
  // the first call, the zero last_ makes elapsed huge, and the bucket stays at kBurst.
  tokens_ = std::min<double>(kBurst, tokens_ + std::max(0.0, elapsed.count()) * kPerSecond);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::span<const std::uint8_t> Ipv6Refusal::answer(std::span<const std::uint8_t> packet,
                                                  RefusalLimiter::Clock::time_point now) {
  const std::size_t size = build_ipv6_refusal(packet, buffer_);
  if (size == 0 || !limiter_.allow(now)) return {};
  return {buffer_.data(), size};
}

}  // namespace veltrano::tun2socks
