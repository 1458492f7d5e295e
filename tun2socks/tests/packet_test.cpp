/*
 * Checks IPv4 packet handling on hand-built packets. parse_packet reads the IPv4 and transport
 * headers into a ParsedPacket, rewrite_endpoints changes addresses and ports in place, and
 * write_udp_headers and write_fragment_header build outgoing headers. Every check recomputes
 * checksums through internet_checksum, which this file also uses to fill in the checksums of the
 * packets it builds.
 */
#include "tun2socks/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::tun2socks {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sum over the transport header and payload plus the pseudo-header: 0 when the checksum is right.
std::uint16_t transport_residue(const Bytes& packet) {
  // The header length is the low nibble of the first byte in 32-bit words: 0x45 gives 20 bytes.
  const std::size_t header = (packet[0] & 0x0F) * 4;
  const std::size_t length = packet.size() - header;
  std::uint32_t pseudo = 0;
  // Bytes 12 to 19 hold the source and destination. The protocol byte and the transport length
  // complete the pseudo-header, and the sum is passed in as the starting value.
  for (int i = 12; i < 20; i += 2) pseudo += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
  pseudo += packet[9] + static_cast<std::uint32_t>(length);
  return internet_checksum({packet.data() + header, length}, pseudo);
}

Bytes tcp_packet(Endpoint source, Endpoint destination, std::uint8_t flags, std::string_view payload) {
  // A 20-byte IPv4 header and a 20-byte TCP header with no options, then the payload; every field
  // not set below stays zero.
  Bytes p(40 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = kProtocolTcp;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(source.address >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(destination.address >> (24 - 8 * i));
  }
  p[20] = static_cast<std::uint8_t>(source.port >> 8);
  p[21] = static_cast<std::uint8_t>(source.port);
  p[22] = static_cast<std::uint8_t>(destination.port >> 8);
  p[23] = static_cast<std::uint8_t>(destination.port);
  // A data offset of 5 words, which is the 20-byte header.
  p[32] = 0x50;
  p[33] = flags;
  p[34] = 0xff;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  // Both checksums are computed while their fields are still zero. The sum over the IPv4 header,
  // and the residue over the transport part, are therefore exactly the values to store.
  const std::uint16_t ip = internet_checksum({p.data(), 20});
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  const std::uint16_t tcp = transport_residue(p);
  p[36] = static_cast<std::uint8_t>(tcp >> 8);
  p[37] = static_cast<std::uint8_t>(tcp);
  return p;
}

TEST(Packet, RewritingKeepsBothChecksumsValid) {
  const Endpoint client{0xC0A87B01, 40000}, remote{0x0A000002, 80};
  // Empty, odd and even payloads; the odd length makes the checksum pad a final byte.
  for (std::string_view payload : {std::string_view(""), std::string_view("odd"), std::string_view("even")}) {
    Bytes p = tcp_packet(client, remote, kTcpSyn, payload);
    ASSERT_EQ(transport_residue(p), 0);
    ParsedPacket parsed;
    ASSERT_TRUE(parse_packet(p, parsed));
    EXPECT_EQ(parsed.source, client);
    EXPECT_EQ(parsed.destination, remote);
    EXPECT_EQ(parsed.tcp_flags, kTcpSyn);
    rewrite_endpoints(p, parsed, {0x0A010003, 7}, {0x0A000001, 1});
    // A sum of zero over the whole IPv4 header means its checksum was updated along with the
    // addresses.
    EXPECT_EQ(internet_checksum({p.data(), 20}), 0);
    EXPECT_EQ(transport_residue(p), 0);
    ParsedPacket again;
    ASSERT_TRUE(parse_packet(p, again));
    EXPECT_EQ(again.source, (Endpoint{0x0A010003, 7}));
    EXPECT_EQ(again.destination, (Endpoint{0x0A000001, 1}));
  }
}

TEST(Packet, RefusesWhatTheTunnelDoesNotCarry) {
  const Bytes good = tcp_packet({1, 2}, {3, 4}, kTcpAck, "x");
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  } cases[] = {
      {"IPv6", 0, 0x60},       {"short header length", 0, 0x44}, {"ICMP", 9, 1},
      {"a fragment", 6, 0x20}, {"total beyond the data", 2, 0x10}, {"TCP data offset too small", 32, 0x40},
  };
  // Each case changes one byte of a valid 41-byte packet. The changes give version 6, a 16-byte
  // header length, protocol 1, the more-fragments flag, a total length of 0x1029 (4137) against 41
  // bytes of data, and a TCP data offset of 16 bytes.
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    ParsedPacket parsed;
    EXPECT_FALSE(parse_packet(bad, parsed)) << c.what;
  }
  ParsedPacket parsed;
  // 19 bytes is one short of the smallest IPv4 header.
  EXPECT_FALSE(parse_packet(std::span(good).first(19), parsed));
}

TEST(Packet, UdpHeadersAndFragmentsAreWellFormed) {
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  std::uint8_t headers[kIpv4HeaderSize + kUdpHeaderSize];
  // 3000 bytes of payload with identification 77. The datagram is the headers followed by the
  // payload, and both checksums must verify over it.
  write_udp_headers({0x0A000002, 53}, {0xC0A87B01, 5353}, payload, 77, headers);
  Bytes datagram(headers, headers + sizeof headers);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  EXPECT_EQ(internet_checksum({datagram.data(), 20}), 0);
  EXPECT_EQ(transport_residue(datagram), 0);
  ParsedPacket parsed;
  ASSERT_TRUE(parse_packet(datagram, parsed));
  EXPECT_EQ(parsed.protocol, kProtocolUdp);
  EXPECT_EQ(parsed.total_size, datagram.size());

  std::uint8_t fragment[kIpv4HeaderSize];
  // A fragment of 1480 bytes at offset 1480, with more to follow. The total length is 20 + 1480 =
  // 1500, the offset field is 1480 / 8 = 185 with the more-fragments bit 0x2000, and the
  // identification 77 is copied from the source headers.
  write_fragment_header(headers, 1480, 1480, true, fragment);
  EXPECT_EQ(internet_checksum({fragment, kIpv4HeaderSize}), 0);
  EXPECT_EQ(fragment[2] << 8 | fragment[3], 1500);
  EXPECT_EQ(fragment[6] << 8 | fragment[7], 0x2000 | 185);
  EXPECT_EQ(fragment[4] << 8 | fragment[5], 77);
}

}  // namespace
}  // namespace veltrano::tun2socks
