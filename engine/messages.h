// Wire layout of the four WireGuard message kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veltrano::engine {

enum class MessageKind : std::uint8_t { initiation = 1, response = 2, cookie_reply = 3, transport = 4 };

namespace initiation {
// Byte offsets from the start of the message. The ephemeral key spans 8–39, the sealed static key
// with its tag 40–87, and the sealed timestamp with its tag 88–115. Two 16-byte MACs follow,
// ending at 148.
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
inline constexpr std::size_t kSize = 148;
}  // namespace initiation

namespace response {
// The sealed empty payload at 44 is only a 16-byte tag, followed by the two MACs.
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
inline constexpr std::size_t kSize = 92;
}  // namespace response

namespace cookie_reply {
// The nonce spans 8–31, and the sealed cookie runs from 32 to the end at 64.
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
inline constexpr std::size_t kSize = 64;
}  // namespace cookie_reply

namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kHeaderSize = 16;
inline constexpr std::size_t kMinSize = 32;  // header + tag: a keepalive
}  // namespace transport

// Fields are little-endian. These helpers go byte by byte, so alignment and host byte order do not
// matter.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4)) << 32;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace veltrano::engine
