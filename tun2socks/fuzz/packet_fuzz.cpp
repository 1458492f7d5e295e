// libFuzzer target: packets as any application behind the TUN device may write them. The IPv4
// reader must accept only what lies inside the packet; rewriting a packet's addresses keeps every
// checksum that was valid valid; an IPv6 packet gets at most one well-formed answer going back
// to its sender.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tun2socks/ipv6_refusal.h"
#include "tun2socks/packet.h"

using namespace veltrano::tun2socks;

namespace {

// The one's-complement sum of the IPv4 pseudo-header of a transport segment.
std::uint32_t pseudo_header(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = protocol + static_cast<std::uint32_t>(length);
  for (std::size_t i = 12; i < 20; i += 2) sum += load16(ip + i);
  return sum;
}

struct Checksums {
  bool header = false;
  bool transport = false;
};

Checksums valid_checksums(std::span<const std::uint8_t> packet, const ParsedPacket& parsed) {
  const std::uint8_t* ip = packet.data();
  const std::span<const std::uint8_t> segment = packet.subspan(parsed.header_size, parsed.total_size - parsed.header_size);
  const bool udp_without = parsed.protocol == kProtocolUdp && load16(ip + parsed.header_size + 6) == 0;
  return {internet_checksum(packet.first(parsed.header_size)) == 0,
          !udp_without && internet_checksum(segment, pseudo_header(ip, parsed.protocol, segment.size())) == 0};
}

void check_ipv4(std::span<const std::uint8_t> packet, const ParsedPacket& parsed) {
  if (parsed.protocol != kProtocolTcp && parsed.protocol != kProtocolUdp) std::abort();
  if (parsed.header_size < kIpv4HeaderSize || parsed.header_size > 60) std::abort();
  if (parsed.total_size > packet.size() || parsed.header_size + parsed.transport_size > parsed.total_size) std::abort();
  // The way back copies the headers into a buffer of 120 bytes.
  if (parsed.header_size + parsed.transport_size > 120) std::abort();

  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  const Checksums before = valid_checksums(copy, parsed);
  const Endpoint source{0x0A000001, 40000}, destination{0xC0A80001, 53};
  rewrite_endpoints(copy, parsed, source, destination);
  ParsedPacket again;
  if (!parse_packet(copy, again) || again.source != source || again.destination != destination) std::abort();
  const Checksums after = valid_checksums(copy, again);
  if (before.header && !after.header) std::abort();
  if (before.transport && !after.transport) std::abort();
  // Only the addresses, ports and checksums changed.
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const std::size_t t = i - parsed.header_size;
    const bool rewritten = (i >= 10 && i < 20) || (i >= parsed.header_size && t < 4) ||
                           (i >= parsed.header_size && t == (parsed.protocol == kProtocolTcp ? 16u : 6u)) ||
                           (i >= parsed.header_size && t == (parsed.protocol == kProtocolTcp ? 17u : 7u));
    if (!rewritten && copy[i] != packet[i]) std::abort();
  }
}

void check_ipv6(std::span<const std::uint8_t> packet) {
  std::array<std::uint8_t, kIpv6MinMtu> answer{};
  const std::size_t size = build_ipv6_refusal(packet, answer);
  if (size == 0) return;
  if (size < kIpv6HeaderSize + 8 || size > answer.size()) std::abort();
  if (answer[0] >> 4 != 6 || load16(&answer[4]) != size - kIpv6HeaderSize) std::abort();
  if (std::memcmp(&answer[24], &packet[8], 16) != 0 || std::memcmp(&answer[8], &packet[24], 16) != 0) std::abort();
  // The answer's own checksum over its pseudo-header holds.
  std::uint32_t sum = static_cast<std::uint32_t>(size - kIpv6HeaderSize) + answer[6];
  for (std::size_t i = 8; i < kIpv6HeaderSize; i += 2) sum += load16(&answer[i]);
  if (internet_checksum(std::span(answer).subspan(kIpv6HeaderSize, size - kIpv6HeaderSize), sum) != 0) std::abort();
  // A TCP packet is answered by a reset.
  if (answer[6] == kProtocolTcp && (answer[kIpv6HeaderSize + 13] & kTcpRst) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  ParsedPacket parsed;
  if (parse_packet(packet, parsed)) {
    check_ipv4(packet, parsed);
  } else if (is_ipv6(packet)) {
    check_ipv6(packet);
  }
  return 0;
}
