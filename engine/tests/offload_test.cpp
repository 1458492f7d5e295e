#include "engine/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace veltrano::engine {
namespace {

using Buffer = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2); }

// A TCP packet with `payload` bytes of counting data, as the kernel hands it over with TSO: the
// lengths describe the whole super-packet and the TCP checksum field holds the pseudo-header sum.
Buffer tcp_super_packet(bool v6, std::size_t payload, std::uint8_t flags) {
  const std::size_t ip = v6 ? 40 : 20, tcp = 32;  // TCP with 12 bytes of options
  Buffer p(ip + tcp + payload, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((tcp + payload) >> 8);
    p[5] = static_cast<std::uint8_t>(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = 0x12, p[5] = 0x34;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xff, t[7] = 0x00;  // sequence close to wrapping
  t[12] = (tcp / 4) << 4;
  t[13] = flags;
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

bool tcp_checksum_valid(const std::uint8_t* packet, std::size_t size, bool v6) {
  const std::size_t ip = v6 ? 40 : 20;
  std::uint64_t sum = v6 ? checksum_add(packet + 8, 32, 0) : checksum_add(packet + 12, 8, 0);
  sum += 6 + (size - ip);
  return checksum_finish(checksum_add(packet + ip, size - ip, sum)) == 0;
}

// The copying sum equals the plain one for every length and alignment around the word size, and
// the copy is exact.
TEST(Offload, ChecksumCopyMatchesTheChecksumAndCopies) {
  std::vector<std::uint8_t> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xf7 - i * 29);
  for (const std::size_t start : {0, 2, 6}) {
    for (std::size_t size = 0; size + start <= data.size(); ++size) {
      std::vector<std::uint8_t> copy(size);
      const std::uint64_t sum = checksum_copy(copy.data(), data.data() + start, size, 0x1234);
      EXPECT_EQ(checksum_finish(sum), checksum_finish(checksum_add(data.data() + start, size, 0x1234)))
          << start << "+" << size;
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin() + static_cast<std::ptrdiff_t>(start)));
    }
  }
  std::vector<std::uint8_t> ones(64, 0xff), sink(64);  // every word carries out
  EXPECT_EQ(checksum_finish(checksum_copy(sink.data(), ones.data(), ones.size(), 0)),
            checksum_finish(checksum_add(ones.data(), ones.size(), 0)));
}

// RFC 1071 one 16-bit big-endian word at a time, folded after every addition; an odd last byte is
// the high byte of a word.
std::uint16_t reference_checksum(const std::uint8_t* data, std::size_t size, std::uint64_t initial) {
  std::uint64_t sum = initial;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  for (std::size_t i = 0; i < size; i += 2) {
    sum += static_cast<std::uint64_t>(data[i]) << 8 | (i + 1 < size ? data[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

// The sum alone and the sum fused with a copy both equal the reference for every length up to a few
// words and for packet sizes, at aligned and unaligned starts, for data whose words carry out on
// every addition, sum to zero, or look random, from initial sums that are already large.
TEST(Offload, ChecksumsMatchTheReference) {
  struct Case {
    const char* name;
    std::function<std::uint8_t(std::size_t)> byte;
  };
  std::uint32_t state = 0x2545f491;
  std::vector<std::uint8_t> random(66000);
  for (auto& b : random) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const Case cases[] = {
      {"all ones, carries everywhere", [](std::size_t) { return std::uint8_t{0xff}; }},
      {"all zeros", [](std::size_t) { return std::uint8_t{0}; }},
      {"0xff00 words", [](std::size_t i) { return static_cast<std::uint8_t>(i % 2 ? 0x00 : 0xff); }},
      {"0x00ff words", [](std::size_t i) { return static_cast<std::uint8_t>(i % 2 ? 0xff : 0x00); }},
      {"counting", [](std::size_t i) { return static_cast<std::uint8_t>(0xf7 - i * 29); }},
      {"random", [&random](std::size_t i) { return random[i]; }},
  };
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
  for (const std::size_t size : {63, 64, 65, 1419, 1420, 1480, 65535}) sizes.push_back(size);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(65535 + 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = c.byte(i);
    std::vector<std::uint8_t> copy(data.size());
    for (const std::size_t start : {0, 1, 3, 8}) {
      for (const std::size_t size : sizes) {
        for (const std::uint64_t initial : {std::uint64_t{0}, std::uint64_t{0xffff}, std::uint64_t{0xfffffffff}}) {
          const std::uint8_t* from = data.data() + start;
          const std::uint16_t expected = reference_checksum(from, size, initial);
          EXPECT_EQ(checksum_finish(checksum_add(from, size, initial)), expected)
              << c.name << " " << start << "+" << size << " from " << initial;
          std::fill(copy.begin(), copy.end(), std::uint8_t{0x5a});
          EXPECT_EQ(checksum_finish(checksum_copy(copy.data() + 1, from, size, initial)), expected)
              << c.name << " copied " << start << "+" << size << " from " << initial;
          EXPECT_TRUE(std::equal(from, from + size, copy.begin() + 1)) << c.name << " " << start << "+" << size;
          EXPECT_EQ(copy[0], 0x5a);
          EXPECT_EQ(copy[1 + size], 0x5a) << "copied past the end: " << c.name << " " << size;
        }
      }
    }
  }
}

TEST(Offload, SegmentsTcpSuperPacketsIntoValidPackets) {
  for (bool v6 : {false, true}) {
    const std::uint8_t flags = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
    Buffer super = tcp_super_packet(v6, 2500, flags);
    const std::size_t ip = v6 ? 40 : 20, headers = ip + 32;
    VirtioNetHeader header{.flags = VirtioNetHeader::kNeedsChecksum,
                           .gso_type = v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4,
                           .hdr_len = static_cast<std::uint16_t>(headers),
                           .gso_size = 1000};
    std::vector<Buffer> storage(2, Buffer(1500));
    std::vector<Packet> slots = {{storage[0].data(), 1500}, {storage[1].data(), 1500}};
    std::size_t next = 0, count = 0;
    Buffer payload;
    std::vector<Buffer> segments;
    // Two slots at a time: the packet is finished over two calls.
    while (true) {
      for (auto& s : slots) s.size = 1500;
      const auto filled = segment_packet(header, super.data(), super.size(), slots, next, count);
      ASSERT_TRUE(filled);
      for (std::size_t i = 0; i < *filled; ++i) segments.emplace_back(slots[i].data, slots[i].data + slots[i].size);
      if (next == count) break;
    }
    ASSERT_EQ(segments.size(), 3u) << v6;
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
      const Buffer& s = segments[i];
      ASSERT_EQ(s.size(), headers + sizes[i]);
      if (v6) {
        EXPECT_EQ(be16(&s[4]), 32 + sizes[i]);
      } else {
        EXPECT_EQ(be16(&s[2]), s.size());
        EXPECT_EQ(be16(&s[4]), 0x1234 + i);
        EXPECT_EQ(checksum_finish(checksum_add(s.data(), 20, 0)), 0);
      }
      EXPECT_EQ(be32(&s[ip + 4]), static_cast<std::uint32_t>(0xffffff00u + 1000 * i));  // wraps in the last segment
      const std::uint8_t expected_flags = i == 0 ? 0x80 | 0x10 : i == 1 ? 0x10 : 0x10 | 0x08 | 0x01;
      EXPECT_EQ(s[ip + 13], expected_flags) << i;
      EXPECT_TRUE(tcp_checksum_valid(s.data(), s.size(), v6)) << i;
      EXPECT_EQ(std::memcmp(s.data() + ip + 20, super.data() + ip + 20, 12), 0);  // options kept
      payload.insert(payload.end(), s.begin() + static_cast<long>(headers), s.end());
    }
    EXPECT_EQ(payload, Buffer(super.begin() + static_cast<long>(headers), super.end()));
  }
}

TEST(Offload, CompletesThePartialChecksumOfASinglePacket) {
  Buffer packet = tcp_super_packet(false, 333, 0x18);
  // The kernel leaves the pseudo-header sum in the field and asks for the rest.
  std::uint64_t pseudo = checksum_add(packet.data() + 12, 8, 0) + 6 + (packet.size() - 20);
  const std::uint16_t partial = static_cast<std::uint16_t>(~checksum_finish(pseudo));
  packet[20 + 16] = static_cast<std::uint8_t>(partial >> 8);
  packet[20 + 17] = static_cast<std::uint8_t>(partial);
  VirtioNetHeader header{.flags = VirtioNetHeader::kNeedsChecksum, .csum_start = 20, .csum_offset = 16};
  Buffer out(1500);
  Packet slot{out.data(), out.size()};
  std::size_t next = 0, count = 0;
  ASSERT_EQ(segment_packet(header, packet.data(), packet.size(), {&slot, 1}, next, count), 1u);
  ASSERT_EQ(slot.size, packet.size());
  EXPECT_TRUE(tcp_checksum_valid(out.data(), slot.size, false));
}

TEST(Offload, RefusesWhatItCannotSegment) {
  Buffer storage(1500);
  Packet slot{storage.data(), storage.size()};
  std::size_t next = 0, count = 0;
  Buffer udp = tcp_super_packet(false, 100, 0x10);
  udp[9] = 17;
  const VirtioNetHeader tcp4{.gso_type = VirtioNetHeader::kGsoTcpV4, .gso_size = 50};
  EXPECT_FALSE(segment_packet(tcp4, udp.data(), udp.size(), {&slot, 1}, next, count));
  Buffer short_packet(30, 0x45);
  EXPECT_FALSE(segment_packet(tcp4, short_packet.data(), short_packet.size(), {&slot, 1}, next, count));
  const VirtioNetHeader udp_gso{.gso_type = 3, .gso_size = 50};
  Buffer good = tcp_super_packet(false, 100, 0x10);
  EXPECT_FALSE(segment_packet(udp_gso, good.data(), good.size(), {&slot, 1}, next, count));
  const VirtioNetHeader bad_checksum{.flags = VirtioNetHeader::kNeedsChecksum, .csum_start = 200, .csum_offset = 16};
  EXPECT_FALSE(segment_packet(bad_checksum, good.data(), good.size(), {&slot, 1}, next, count));
}

}  // namespace
}  // namespace veltrano::engine

namespace veltrano::engine {
namespace {

// Segments a super-packet into separate buffers, as the sending side does.
std::vector<Buffer> segments_of(Buffer& super, bool v6, std::uint16_t size) {
  const VirtioNetHeader header{.gso_type = v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4,
                               .gso_size = size};
  std::vector<Buffer> storage(64, Buffer(1500));
  std::vector<Packet> slots;
  for (auto& b : storage) slots.push_back({b.data(), b.size()});
  std::size_t next = 0, count = 0;
  const auto filled = segment_packet(header, super.data(), super.size(), slots, next, count);
  std::vector<Buffer> out;
  for (std::size_t i = 0; i < filled.value_or(0); ++i) out.emplace_back(slots[i].data, slots[i].data + slots[i].size);
  return out;
}

std::vector<Packet> packets_of(std::vector<Buffer>& buffers) {
  std::vector<Packet> out;
  for (auto& b : buffers) out.push_back({b.data(), b.size()});
  return out;
}

TEST(Offload, CoalescesConsecutiveSegmentsBackIntoTheSuperPacket) {
  for (bool v6 : {false, true}) {
    Buffer super = tcp_super_packet(v6, 3500, 0x18);  // ACK PSH
    auto segments = segments_of(super, v6, 1000);
    ASSERT_EQ(segments.size(), 4u);
    const auto packets = packets_of(segments);
    const CoalescedWrite write = coalesce_next(packets);
    ASSERT_EQ(write.count, 4u) << v6;
    const std::size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(write.header.gso_type, v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    EXPECT_EQ(write.header.gso_size, 1000);
    EXPECT_EQ(write.header.flags, VirtioNetHeader::kNeedsChecksum);
    EXPECT_EQ(write.header.csum_start, ip);
    EXPECT_EQ(write.header.csum_offset, 16);
    ASSERT_EQ(write.header_size, ip + 32);
    // The joined headers are the super-packet's, apart from the checksum field, which holds the
    // pseudo-header sum the kernel completes.
    Buffer joined(write.headers, write.headers + write.header_size);
    for (const auto& s : segments) joined.insert(joined.end(), s.begin() + static_cast<long>(write.header_size), s.end());
    ASSERT_EQ(joined.size(), super.size());
    Buffer expected = super;
    if (!v6) {
      expected[10] = joined[10];
      expected[11] = joined[11];
      EXPECT_EQ(checksum_finish(checksum_add(joined.data(), 20, 0)), 0);
    }
    expected[ip + 16] = joined[ip + 16];
    expected[ip + 17] = joined[ip + 17];
    EXPECT_EQ(joined, expected);
    std::uint64_t pseudo = v6 ? checksum_add(super.data() + 8, 32, 0) : checksum_add(super.data() + 12, 8, 0);
    pseudo += 6 + (super.size() - ip);
    EXPECT_EQ(be16(&joined[ip + 16]), static_cast<std::uint16_t>(~checksum_finish(pseudo)));
  }
}

// Sets the TCP checksum of an IPv4 segment to the right value for its bytes.
void refresh_checksum(Buffer& segment) {
  segment[20 + 16] = segment[20 + 17] = 0;
  std::uint64_t sum = checksum_add(segment.data() + 12, 8, 0) + 6 + (segment.size() - 20);
  const std::uint16_t checksum = checksum_finish(checksum_add(segment.data() + 20, segment.size() - 20, sum));
  segment[20 + 16] = static_cast<std::uint8_t>(checksum >> 8);
  segment[20 + 17] = static_cast<std::uint8_t>(checksum);
}

TEST(Offload, StopsCoalescingWhereTheFlowBreaks) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Buffer>&)> change;
    bool checksums_follow;  // false: the change leaves a wrong TCP checksum behind
    std::size_t first_write;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true, 3},
      {"gap in sequence", [](auto& s) { s[2][20 + 7] ^= 1; }, true, 2},
      {"other port", [](auto& s) { s[1][20 + 1] ^= 1; }, true, 1},
      {"other acknowledgement", [](auto& s) { s[2][20 + 11] ^= 1; }, true, 2},
      {"other TTL", [](auto& s) { s[1][8] = 1; }, true, 1},
      {"FIN", [](auto& s) { s[2][20 + 13] |= 0x01; }, true, 2},
      {"PSH in the middle ends the group", [](auto& s) { s[1][20 + 13] |= 0x08; }, true, 2},
      {"SYN first", [](auto& s) { s[0][20 + 13] |= 0x02; }, true, 1},
      {"options differ", [](auto& s) { s[1][20 + 25] ^= 1; }, true, 1},
      // Joined segments get one checksum from the kernel, which would hide a damaged one: a
      // segment whose checksum is wrong is written alone, for the stack to drop.
      {"wrong checksum first", [](auto& s) { s[0][100] ^= 1; }, false, 1},
      {"wrong checksum in the middle", [](auto& s) { s[1][100] ^= 1; }, false, 1},
      {"wrong checksum last", [](auto& s) { s[2][20 + 16] ^= 1; }, false, 2},
  };
  for (const auto& c : cases) {
    Buffer super = tcp_super_packet(false, 3000, 0x10);
    auto segments = segments_of(super, false, 1000);
    c.change(segments);
    if (c.checksums_follow) {
      for (auto& segment : segments) refresh_checksum(segment);
    }
    const auto packets = packets_of(segments);
    EXPECT_EQ(coalesce_next(packets).count, c.first_write) << c.name;
  }
  // A single packet is written as it is.
  Buffer super = tcp_super_packet(false, 500, 0x10);
  auto one = segments_of(super, false, 1000);
  const auto packets = packets_of(one);
  const CoalescedWrite write = coalesce_next(packets);
  EXPECT_EQ(write.count, 1u);
  EXPECT_EQ(write.header.gso_type, VirtioNetHeader::kGsoNone);
  EXPECT_EQ(write.header.flags, 0);
}

}  // namespace
}  // namespace veltrano::engine
