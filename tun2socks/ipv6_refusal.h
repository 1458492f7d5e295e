// IPv6 is not carried through the server. Dropping it would leave a dual-stack application waiting
// for its connection attempt to time out before it tries IPv4; answering at once makes it fall back
// at once: a TCP SYN gets a TCP reset, anything else an ICMPv6 "administratively prohibited". No
// answer goes to what must never get one (RFC 4443 2.4): ICMPv6 errors, resets, packets to a
// multicast address or from an unspecified or multicast one (the device's own router and
// multicast listener messages among them). Answers are rate-limited.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrano::tun2socks {

inline constexpr std::size_t kIpv6HeaderSize = 40;
// An ICMPv6 error carries as much of the refused packet as fits in the minimum IPv6 MTU.
inline constexpr std::size_t kIpv6MinMtu = 1280;

inline bool is_ipv6(std::span<const std::uint8_t> packet) { return !packet.empty() && (packet[0] >> 4) == 6; }

// Writes the answer to an IPv6 packet into `out` and returns its size; 0 when it gets none.
std::size_t build_ipv6_refusal(std::span<const std::uint8_t> packet, std::span<std::uint8_t, kIpv6MinMtu> out);

// A token bucket: at most kBurst answers at once, refilled at kPerSecond.
class RefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 50;
  static constexpr int kPerSecond = 50;

  // True when an answer may go out at `now`; takes a token.
  bool allow(Clock::time_point now);

 private:
  double tokens_ = kBurst;
  Clock::time_point last_{};
};

// The refusals of one device: builds each answer in a buffer of its own, so nothing is allocated
// per packet.
class Ipv6Refusal {
 public:
  // The answer to `packet` at `now`, empty when there is none or the limit holds it back. Valid
  // until the next call.
  std::span<const std::uint8_t> answer(std::span<const std::uint8_t> packet, RefusalLimiter::Clock::time_point now);

 private:
  RefusalLimiter limiter_;
  std::array<std::uint8_t, kIpv6MinMtu> buffer_{};
};

}  // namespace veltrano::tun2socks
