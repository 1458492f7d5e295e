#include "engine/offload.h"

#include <bit>
#include <cstring>

namespace veltrano::engine {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load_be16(p)) << 16 | load_be16(p + 2);
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
  store_be16(p, static_cast<std::uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

VirtioNetHeader VirtioNetHeader::read(const std::uint8_t* p) {
  return {p[0], p[1], load_le16(p + 2), load_le16(p + 4), load_le16(p + 6), load_le16(p + 8)};
}

void VirtioNetHeader::write(std::uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  store_le16(p + 2, hdr_len);
  store_le16(p + 4, gso_size);
  store_le16(p + 6, csum_start);
  store_le16(p + 8, csum_offset);
}

namespace {

// The one's-complement sum of `size` bytes, copied to `to` in the same pass with kCopy.
// A one's-complement sum does not depend on the byte order of its words except for a swap of the
// folded result (RFC 1071): whole 64-bit machine words are added with their carries (a 128-bit
// accumulator, one add with carry per word), the tail in big-endian 16-bit words.
template <bool kCopy>
std::uint64_t sum_words(std::uint8_t* to, const std::uint8_t* from, std::size_t size, std::uint64_t sum) {
  unsigned __int128 wide = 0;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + at, 8);
    if constexpr (kCopy) std::memcpy(to + at, &word, 8);
    wide += word;
  }
  if constexpr (kCopy) {
    if (at < size) std::memcpy(to + at, from + at, size - at);
  }
  // 2^64 is 1 in one's-complement arithmetic: the high half adds to the low one.
  std::uint64_t native = static_cast<std::uint64_t>(wide);
  const auto high = static_cast<std::uint64_t>(wide >> 64);
  native += high;
  native += native < high ? 1 : 0;
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  if constexpr (std::endian::native == std::endian::little) native = ((native & 0xff) << 8) | (native >> 8);
  sum += native;
  for (; at + 2 <= size; at += 2) sum += load_be16(from + at);
  if (at < size) sum += static_cast<std::uint32_t>(from[at]) << 8;
  return sum;
}

}  // namespace

std::uint64_t checksum_add(const std::uint8_t* data, std::size_t size, std::uint64_t sum) {
  return sum_words<false>(nullptr, data, size, sum);
}

std::uint64_t checksum_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t size, std::uint64_t sum) {
  return sum_words<true>(to, from, size, sum);
}

std::uint16_t checksum_finish(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::optional<std::size_t> segment_packet(const VirtioNetHeader& header, std::uint8_t* packet, std::size_t size,
                                          std::span<Packet> slots, std::size_t& next, std::size_t& segment_count) {
  if (slots.empty()) return 0;
  const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~VirtioNetHeader::kGsoEcn);
  if (gso == VirtioNetHeader::kGsoNone) {
    if (header.flags & VirtioNetHeader::kNeedsChecksum) {
      const std::size_t field = static_cast<std::size_t>(header.csum_start) + header.csum_offset;
      if (header.csum_start > size || field + 2 > size) return std::nullopt;
      // The field holds the pseudo-header sum; the sum from csum_start covers it.
      const std::uint64_t sum = checksum_add(packet + header.csum_start, size - header.csum_start, 0);
      store_be16(packet + field, checksum_finish(sum));
    }
    if (slots[0].size < size) return std::nullopt;
    std::memcpy(slots[0].data, packet, size);
    slots[0].size = size;
    next = segment_count = 1;
    return 1;
  }
  const bool v6 = gso == VirtioNetHeader::kGsoTcpV6;
  if ((gso != VirtioNetHeader::kGsoTcpV4 && !v6) || header.gso_size == 0 || size < 20) return std::nullopt;
  std::size_t ip_size;
  if (v6) {
    if ((packet[0] >> 4) != 6 || size < 60 || packet[6] != kTcp) return std::nullopt;
    ip_size = 40;
  } else {
    if ((packet[0] >> 4) != 4 || packet[9] != kTcp) return std::nullopt;
    ip_size = (packet[0] & 15u) * 4;
  }
  if (ip_size < 20 || ip_size + 20 > size) return std::nullopt;
  const std::size_t tcp_size = (packet[ip_size + 12] >> 4) * 4u;
  const std::size_t headers = ip_size + tcp_size;
  if (tcp_size < 20 || headers > size) return std::nullopt;
  const std::size_t payload = size - headers;
  segment_count = payload == 0 ? 1 : (payload + header.gso_size - 1) / header.gso_size;
  const std::uint32_t sequence = load_be32(packet + ip_size + 4);
  const std::uint16_t first_id = v6 ? 0 : load_be16(packet + 4);
  const std::uint8_t flags = packet[ip_size + 13];

  std::size_t filled = 0;
  for (; next < segment_count && filled < slots.size(); ++next, ++filled) {
    const std::size_t offset = next * header.gso_size;
    const std::size_t length = std::min<std::size_t>(header.gso_size, payload - offset);
    Packet& slot = slots[filled];
    if (slot.size < headers + length) return std::nullopt;
    std::uint8_t* out = slot.data;
    std::memcpy(out, packet, headers);
    // The payload is summed while it is copied; the headers are added once they are final.
    const std::uint64_t payload_sum = checksum_copy(out + headers, packet + headers + offset, length, 0);
    slot.size = headers + length;
    if (v6) {
      store_be16(out + 4, static_cast<std::uint16_t>(tcp_size + length));
    } else {
      store_be16(out + 2, static_cast<std::uint16_t>(headers + length));
      store_be16(out + 4, static_cast<std::uint16_t>(first_id + next));
      out[10] = out[11] = 0;
      store_be16(out + 10, checksum_finish(checksum_add(out, ip_size, 0)));
    }
    std::uint8_t* tcp = out + ip_size;
    store_be32(tcp + 4, sequence + static_cast<std::uint32_t>(offset));
    std::uint8_t segment_flags = flags;
    if (next + 1 < segment_count) segment_flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (next > 0) segment_flags &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = segment_flags;
    tcp[16] = tcp[17] = 0;
    std::uint64_t sum = v6 ? checksum_add(out + 8, 32, 0) : checksum_add(out + 12, 8, 0);
    sum += kTcp + tcp_size + length;
    store_be16(tcp + 16, checksum_finish(checksum_add(tcp, tcp_size, sum) + payload_sum));
  }
  return filled;
}

namespace {

constexpr std::size_t kMaxSuperPacket = 65535;
constexpr std::uint8_t kTcpAck = 0x10;

struct TcpView {
  bool v6 = false;
  std::size_t ip_size = 0;
  std::size_t headers = 0;  // IP + TCP
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

// A TCP segment that may join a super-packet: no IP options or fragments, no extension headers.
std::optional<TcpView> tcp_view(const Packet& packet) {
  const std::uint8_t* p = packet.data;
  TcpView view;
  if (packet.size < 40) return std::nullopt;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != kTcp || (load_be16(p + 6) & 0x3fff) != 0) return std::nullopt;
    view.ip_size = 20;
  } else if ((p[0] >> 4) == 6) {
    if (packet.size < 60 || p[6] != kTcp) return std::nullopt;
    view.v6 = true;
    view.ip_size = 40;
  } else {
    return std::nullopt;
  }
  const std::size_t tcp_size = (p[view.ip_size + 12] >> 4) * 4u;
  view.headers = view.ip_size + tcp_size;
  if (tcp_size < 20 || view.headers > packet.size) return std::nullopt;
  view.payload = packet.size - view.headers;
  view.sequence = load_be32(p + view.ip_size + 4);
  view.flags = p[view.ip_size + 13];
  return view;
}

// Whether the TCP checksum of the segment is right. The AEAD proved only that the bytes are what
// the peer sealed; the checksum still covers the way before it. The stack checks each segment
// written alone, but only once on a super-packet whose checksum the kernel fills in, so each
// segment that joins one is checked here, once.
bool checksum_valid(const Packet& packet, const TcpView& view) {
  const std::uint8_t* p = packet.data;
  std::uint64_t sum = view.v6 ? checksum_add(p + 8, 32, 0) : checksum_add(p + 12, 8, 0);
  sum += kTcp + (packet.size - view.ip_size);
  return checksum_finish(checksum_add(p + view.ip_size, packet.size - view.ip_size, sum)) == 0;
}

// Whether `next` continues the flow of `first` right after `expected_sequence`: same addresses,
// ports, header bytes (options, acknowledgement, window) and IP fields.
bool continues(const Packet& first, const TcpView& a, const Packet& next, const TcpView& b,
               std::uint32_t expected_sequence) {
  if (a.v6 != b.v6 || a.headers != b.headers || b.sequence != expected_sequence) return false;
  const std::uint8_t* p = first.data;
  const std::uint8_t* q = next.data;
  if (a.v6) {
    if (std::memcmp(p, q, 4) != 0 || std::memcmp(p + 6, q + 6, 34) != 0) return false;  // class, flow, hops, addresses
  } else {
    if (p[1] != q[1] || p[8] != q[8] || std::memcmp(p + 12, q + 12, 8) != 0) return false;  // TOS, TTL, addresses
  }
  const std::size_t t = a.ip_size;
  // Ports, acknowledgement number, data offset, window, urgent pointer and options.
  return std::memcmp(p + t, q + t, 4) == 0 && std::memcmp(p + t + 8, q + t + 8, 5) == 0 &&
         std::memcmp(p + t + 14, q + t + 14, 2) == 0 && std::memcmp(p + t + 18, q + t + 18, a.headers - t - 18) == 0;
}

}  // namespace

CoalescedWrite coalesce_next(std::span<const Packet> packets) {
  CoalescedWrite write;
  write.count = 1;
  const auto first = tcp_view(packets[0]);
  // Only plain data segments (ACK, with PSH allowed on the last) are joined.
  if (!first || first->payload == 0 || (first->flags & ~(kTcpAck | kTcpPsh)) != 0 || !(first->flags & kTcpAck) ||
      (first->flags & kTcpPsh)) {
    return write;
  }
  const std::size_t segment = first->payload;
  std::size_t total = first->headers + segment;
  std::uint32_t expected = first->sequence + static_cast<std::uint32_t>(segment);
  std::uint8_t last_flags = first->flags;
  while (write.count < packets.size() && write.count < CoalescedWrite::kMaxPackets) {
    const Packet& candidate = packets[write.count];
    const auto view = tcp_view(candidate);
    if (!view || view->payload == 0 || view->payload > segment || total + view->payload > kMaxSuperPacket ||
        (view->flags != kTcpAck && view->flags != (kTcpAck | kTcpPsh)) ||
        !continues(packets[0], *first, candidate, *view, expected)) {
      break;
    }
    // The first segment is summed only once another one joins it: written alone, it is the stack's.
    if ((write.count == 1 && !checksum_valid(packets[0], *first)) || !checksum_valid(candidate, *view)) break;
    ++write.count;
    total += view->payload;
    expected += static_cast<std::uint32_t>(view->payload);
    last_flags = view->flags;
    if (view->payload < segment || (view->flags & kTcpPsh)) break;  // a short or pushed segment ends it
  }
  if (write.count == 1) return write;

  std::uint8_t* h = write.headers;
  std::memcpy(h, packets[0].data, first->headers);
  write.header_size = first->headers;
  const std::size_t tcp_length = total - first->ip_size;
  if (first->v6) {
    store_be16(h + 4, static_cast<std::uint16_t>(tcp_length));
  } else {
    store_be16(h + 2, static_cast<std::uint16_t>(total));
    h[10] = h[11] = 0;
    store_be16(h + 10, checksum_finish(checksum_add(h, first->ip_size, 0)));
  }
  std::uint8_t* tcp = h + first->ip_size;
  tcp[13] = last_flags;
  // Partial checksum: the pseudo-header sum, folded but not complemented; the kernel adds the rest.
  std::uint64_t pseudo = first->v6 ? checksum_add(h + 8, 32, 0) : checksum_add(h + 12, 8, 0);
  pseudo += kTcp + tcp_length;
  store_be16(tcp + 16, static_cast<std::uint16_t>(~checksum_finish(pseudo)));
  write.header = {.flags = VirtioNetHeader::kNeedsChecksum,
                  .gso_type = first->v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4,
                  .hdr_len = static_cast<std::uint16_t>(first->headers),
                  .gso_size = static_cast<std::uint16_t>(segment),
                  .csum_start = static_cast<std::uint16_t>(first->ip_size),
                  .csum_offset = 16};
  return write;
}

}  // namespace veltrano::engine
