/*
 * Handles IPv4 packets at the TUN device. parse_packet validates a packet and records its offsets
 * and endpoints in ParsedPacket, and rewrite_endpoints then uses those recorded old values to
 * patch addresses, ports and checksums in place without summing the payload again. For the way
 * back, write_udp_headers builds full IPv4 and UDP headers, and write_fragment_header derives each
 * fragment's header from that datagram header.
 */
#include "tun2socks/packet.h"

#include <cstring>

namespace veltrano::tun2socks {
namespace {

// One's-complement sum of a checksum's complement with one 16-bit word replaced (RFC 1624).
std::uint32_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folds carries back in until the sum fits in 16 bits.
  return sum;
}
// Computes HC' = ~(~HC + ~m + m'). For example, checksum 0x1234 with the word going from 0x0001 to
// 0x0002 gives 0xEDCB + 0xFFFE + 0x0002 = 0x1EDCB, which folds to 0xEDCC and gives 0x1233.
void adjust(std::uint8_t* checksum, std::uint16_t old_word, std::uint16_t new_word) {
  std::uint32_t sum = static_cast<std::uint16_t>(~load16(checksum));
  sum += static_cast<std::uint16_t>(~old_word);
  sum += new_word;
  store16(checksum, static_cast<std::uint16_t>(~fold(sum)));
}
void adjust32(std::uint8_t* checksum, std::uint32_t old_value, std::uint32_t new_value) {
  // A 32-bit field is two 16-bit words, and their order does not matter.
  adjust(checksum, static_cast<std::uint16_t>(old_value >> 16), static_cast<std::uint16_t>(new_value >> 16));
  adjust(checksum, static_cast<std::uint16_t>(old_value), static_cast<std::uint16_t>(new_value));
}

}  // namespace

bool parse_packet(std::span<const std::uint8_t> packet, ParsedPacket& out) {
  // The version nibble must be 4.
  if (packet.size() < kIpv4HeaderSize || packet[0] >> 4 != 4) return false;
  // IHL counts 32-bit words, so 0x45 gives 5 * 4 = 20.
  const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t total = load16(&packet[2]);
  // Bytes past the total length, such as padding, are allowed and ignored.
  if (header < kIpv4HeaderSize || total < header || total > packet.size()) return false;
  // The mask keeps MF and the offset but not DF (0x4000), so DF packets pass.
  if ((load16(&packet[6]) & 0x3FFF) != 0) return false;  // a fragment (more-fragments or an offset)
  out.protocol = packet[9];
  out.total_size = total;
  out.header_size = header;
  out.source.address = load32(&packet[12]);
  out.destination.address = load32(&packet[16]);
  const std::uint8_t* transport = packet.data() + header;
  // Covers the transport header plus payload.
  const std::size_t rest = total - header;
  if (out.protocol == kProtocolTcp) {
    if (rest < 20) return false;
    // The TCP data offset nibble is in 32-bit words.
    const std::size_t size = static_cast<std::size_t>(transport[12] >> 4) * 4;
    if (size < 20 || size > rest) return false;
    out.transport_size = size;
    out.tcp_flags = transport[13];
  } else if (out.protocol == kProtocolUdp) {
    // The UDP length must equal the IPv4 payload exactly.
    if (rest < kUdpHeaderSize || load16(transport + 4) != rest) return false;
    out.transport_size = kUdpHeaderSize;
    out.tcp_flags = 0;
  } else {
    return false;
  }
  // TCP and UDP both put the ports in their first four bytes.
  out.source.port = load16(transport);
  out.destination.port = load16(transport + 2);
  return true;
}

void rewrite_endpoints(std::span<std::uint8_t> packet, const ParsedPacket& parsed, Endpoint source,
                       Endpoint destination) {
  std::uint8_t* ip = packet.data();
  std::uint8_t* transport = ip + parsed.header_size;
  // The checksum sits at offset 16 in TCP and offset 6 in UDP.
  std::uint8_t* checksum = transport + (parsed.protocol == kProtocolTcp ? 16 : 6);
  // A UDP checksum of zero means "none" and stays so.
  const bool transport_checksum = parsed.protocol == kProtocolTcp || load16(checksum) != 0;
  // The IPv4 header checksum covers the addresses but not the ports.
  adjust32(ip + 10, parsed.source.address, source.address);
  adjust32(ip + 10, parsed.destination.address, destination.address);
  // The transport checksum covers the pseudo-header addresses and the ports.
  if (transport_checksum) {
    adjust32(checksum, parsed.source.address, source.address);
    adjust32(checksum, parsed.destination.address, destination.address);
    adjust(checksum, parsed.source.port, source.port);
    adjust(checksum, parsed.destination.port, destination.port);
    // A result of 0 would read as "no checksum", so it is sent as 0xFFFF, its one's-complement
    // equal.
    if (parsed.protocol == kProtocolUdp && load16(checksum) == 0) store16(checksum, 0xFFFF);
  }
  // The old values come from `parsed`, not the packet bytes, so writing after adjusting keeps the
  // sums right.
  store32(ip + 12, source.address);
  store32(ip + 16, destination.address);
  store16(transport, source.port);
  store16(transport + 2, destination.port);
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += load16(&data[i]);
  // An odd trailing byte is summed as the high byte of a word padded with zero.
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void write_udp_headers(Endpoint source, Endpoint destination, std::span<const std::uint8_t> payload,
                       std::uint16_t id, std::uint8_t* out) {
  std::uint8_t* ip = out;
  std::uint8_t* udp = out + kIpv4HeaderSize;
  const std::size_t udp_size = kUdpHeaderSize + payload.size();
  std::memset(out, 0, kIpv4HeaderSize + kUdpHeaderSize);
  // 0x45 means version 4 and a 20-byte header. The memset leaves flags, offset and TOS at zero.
  ip[0] = 0x45;
  store16(ip + 2, static_cast<std::uint16_t>(kIpv4HeaderSize + udp_size));
  store16(ip + 4, id);
  ip[8] = 64;
  ip[9] = kProtocolUdp;
  store32(ip + 12, source.address);
  store32(ip + 16, destination.address);
  // The checksum field is still zero from the memset while it is summed.
  store16(ip + 10, internet_checksum({ip, kIpv4HeaderSize}));

  store16(udp, source.port);
  store16(udp + 2, destination.port);
  store16(udp + 4, static_cast<std::uint16_t>(udp_size));
  // Pseudo-header, UDP header, payload.
  std::uint32_t sum = (source.address >> 16) + (source.address & 0xFFFF) + (destination.address >> 16) +
                      (destination.address & 0xFFFF) + kProtocolUdp + static_cast<std::uint32_t>(udp_size);
  // These are the UDP header words: the ports and the length again, with the checksum field
  // counted as zero.
  sum += source.port + destination.port + static_cast<std::uint32_t>(udp_size);
  // The folded header sum seeds the payload sum.
  std::uint16_t checksum = internet_checksum(payload, fold(sum));
  store16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
}

void write_fragment_header(const std::uint8_t* datagram_header, std::size_t offset, std::size_t size, bool more,
                           std::uint8_t* out) {
  std::memcpy(out, datagram_header, kIpv4HeaderSize);
  store16(out + 2, static_cast<std::uint16_t>(kIpv4HeaderSize + size));
  // The offset is stored in 8-byte units, so it must be a multiple of 8, for example 1480 / 8 =
  // 185. 0x2000 is MF, and DF stays clear.
  store16(out + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  // The field is zeroed so the stale checksum is not summed.
  store16(out + 10, 0);
  store16(out + 10, internet_checksum({out, kIpv4HeaderSize}));
}

}  // namespace veltrano::tun2socks
