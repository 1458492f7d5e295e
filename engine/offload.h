// TUN offloads: the virtio-net header in front of every packet on a TUN device opened with
// IFF_VNET_HDR, the segmentation of the TCP super-packets the kernel hands over, and Internet
// checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tun.h"

namespace veltrano::engine {

struct VirtioNetHeader {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsChecksum = 1;
  static constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VirtioNetHeader read(const std::uint8_t* p);
  void write(std::uint8_t* p) const;
};

// One's-complement sum of the data added to `sum`, not folded.
std::uint64_t checksum_add(const std::uint8_t* data, std::size_t size, std::uint64_t sum);
// Copies `size` bytes to `to` and adds them to `sum` as checksum_add does, in the same pass over
// the data (64-bit words in the machine's byte order, the folded result swapped into network order).
std::uint64_t checksum_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t size, std::uint64_t sum);
// Folds a sum to 16 bits and complements it: the value stored in a checksum field.
std::uint16_t checksum_finish(std::uint64_t sum);

// Cuts the packet that follows a virtio-net header into packets of at most the segment size,
// copying them into `slots`. `next` is the first segment still to write (0 at the start); it
// advances, and the packet is done when it equals `segment_count`. Returns the number of slots
// filled, or nothing for a packet that cannot be segmented (it is dropped).
std::optional<std::size_t> segment_packet(const VirtioNetHeader& header, std::uint8_t* packet, std::size_t size,
                                          std::span<Packet> slots, std::size_t& next, std::size_t& segment_count);

// The next write to the device: either one packet as it is, or consecutive segments of one TCP
// flow joined into a super-packet the kernel takes as one (GRO done here).
struct CoalescedWrite {
  static constexpr std::size_t kMaxPackets = 64;
  VirtioNetHeader header;           // all zero for a single packet
  std::uint8_t headers[60 + 60]{};  // IP and TCP headers of the super-packet
  std::size_t header_size = 0;
  std::size_t count = 0;            // packets taken; their payloads follow the headers
};
CoalescedWrite coalesce_next(std::span<const Packet> packets);

}  // namespace veltrano::engine
