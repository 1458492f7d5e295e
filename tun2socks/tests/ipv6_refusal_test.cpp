/*
 * Checks the IPv6 refusal path. build_ipv6_refusal takes one packet from the tunnel and writes its
 * answer into a kIpv6MinMtu buffer, returning the size written. The answer is a TCP reset for a
 * SYN, an ICMPv6 prohibited message that quotes the packet, or nothing at all. Test packets are
 * built from hex by ipv6, and every answer is checked with a checksum computed here from the
 * pseudo-header. RefusalLimiter bounds how many answers go out over time. Ipv6Refusal pairs the
 * builder with such a limiter, so a flood of packets at one instant gets only a burst of answers.
 */
#include "tun2socks/ipv6_refusal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace veltrano::tun2socks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Reads two hex digits per byte; an odd trailing digit is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

const std::string kClient = "fd000000000000000000000000000001";
const std::string kRemote = "fd000000000000000000000000000002";

// An IPv6 packet from the client to the remote end; the payload length follows the upper part.
Bytes ipv6(const std::string& next, const std::string& upper, const std::string& from = kClient,
           const std::string& to = kRemote) {
  const Bytes body = hex(upper);
  char length[5];
  // Four hex digits plus the terminating null fill the five-char buffer. The header fields then
  // follow in order: version word, payload length, next header, hop limit, source and destination.
  std::snprintf(length, sizeof length, "%04zx", body.size());
  Bytes packet = hex("60000000" + std::string(length) + next + "40" + from + to);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

const std::string kSyn = "9c4001bb01020304000000005002ffff00000000";  // 40000 → 443, seq 0x01020304
const std::string kUdp = "9c400035000c000061626364";                  // 40000 → 53, "abcd"

// Recomputed here from the RFC 8200 pseudo-header: the sum over it and the upper part is all ones.
bool checksum_valid(const Bytes& packet) {
  std::uint32_t sum = 0;
  auto add = [&](std::uint32_t word) { sum += word; };
  // Bytes 8 to 39 are the source and destination addresses. An answer carries no extension
  // headers, so its upper part starts at byte 40 and packet[6] is that part's next-header value.
  for (std::size_t i = 8; i < 40; i += 2) add(static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]));
  add(static_cast<std::uint32_t>(packet.size() - 40));
  add(packet[6]);
  for (std::size_t i = 40; i < packet.size(); i += 2) {
    // An odd final byte is added as the high half of a zero-padded word.
    add(static_cast<std::uint32_t>(packet[i] << 8 | (i + 1 < packet.size() ? packet[i + 1] : 0)));
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries are folded back in first, so a correct checksum leaves the 16-bit sum at 0xFFFF.
  return sum == 0xFFFF;
}

Bytes refusal(const Bytes& packet) {
  std::array<std::uint8_t, kIpv6MinMtu> out{};
  // A size of zero means there is no answer, which gives an empty vector.
  const std::size_t size = build_ipv6_refusal(packet, out);
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

TEST(Ipv6Refusal, ASynGetsAResetAndEverythingElseAProhibited) {
  const Bytes udp = ipv6("11", kUdp);
  struct Case {
    const char* name;
    Bytes packet;
    Bytes answer;
  } cases[] = {
      {"TCP SYN: reset, acknowledging the SYN", ipv6("06", kSyn),
       hex("6000000000140640" + kRemote + kClient + "01bb9c4000000000010203055014000013ca0000")},
      {"UDP: administratively prohibited, quoting the packet", udp,
       [&] {
         // The prohibited answer is the IPv6 header with the addresses swapped, an 8-byte ICMPv6
         // header and then the UDP packet itself, so the quote begins at byte 48.
         Bytes a = hex("60000000003c3a40" + kRemote + kClient + "010137ea00000000");
         a.insert(a.end(), udp.begin(), udp.end());
         return a;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes answer = refusal(c.packet);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(checksum_valid(answer));
  }
}

TEST(Ipv6Refusal, WhatGetsWhichAnswerOrNone) {
  enum class Answer { none, reset, prohibited };
  struct Case {
    const char* name;
    Bytes packet;
    Answer answer;
  } cases[] = {
      {"SYN after a hop-by-hop header", ipv6("00", "0600010400000000" + kSyn), Answer::reset},
      {"TCP segment that opens nothing", ipv6("06", "9c4001bb0102030400000001501000ff00000000"), Answer::prohibited},
      {"echo request", ipv6("3a", "80000000000100016869"), Answer::prohibited},
      {"first fragment", ipv6("2c", "1100000100000001" + kUdp), Answer::prohibited},
      {"later fragment", ipv6("2c", "1100005100000001" + kUdp), Answer::none},
      {"reset", ipv6("06", "9c4001bb0102030400000000500400ff00000000"), Answer::none},
      {"ICMPv6 error", ipv6("3a", "0101000000000000"), Answer::none},
      {"router solicitation to all routers", ipv6("3a", "8500000000000000", "fe800000000000000000000000000001",
                                                  "ff020000000000000000000000000002"),
       Answer::none},
      {"from the unspecified address", ipv6("11", kUdp, "00000000000000000000000000000000"), Answer::none},
      {"from a multicast address", ipv6("11", kUdp, "ff020000000000000000000000000001"), Answer::none},
      {"SYN cut short", [] {
         Bytes syn = ipv6("06", kSyn);
         // Cut to 50 bytes, which is ten bytes into the 20-byte TCP header, so there is no whole
         // SYN to answer.
         syn.resize(50);
         return syn;
       }(), Answer::none},
      {"shorter than a header", hex("6000000000000640"), Answer::none},
      {"IPv4", hex("4500001c000000004011000001020304050607089c400035000800000000"), Answer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes answer = refusal(c.packet);
    switch (c.answer) {
      case Answer::none:
        EXPECT_TRUE(answer.empty());
        break;
      case Answer::reset:
        // A reset is a bare 40-byte IPv6 header plus a 20-byte TCP header, so byte 53 (40 + 13) is
        // the TCP flags byte.
        ASSERT_EQ(answer.size(), 60u);
        EXPECT_EQ(answer[6], 6);
        EXPECT_EQ(answer[53], 0x14);  // RST|ACK
        EXPECT_TRUE(checksum_valid(answer));
        break;
      case Answer::prohibited:
        // More than 48 bytes means the IPv6 header, the 8-byte ICMPv6 header and at least part of
        // the quote. Bytes 40 and 41 are the ICMPv6 type and code.
        ASSERT_GT(answer.size(), 48u);
        EXPECT_EQ(answer[6], 58);
        EXPECT_EQ(answer[40], 1);
        EXPECT_EQ(answer[41], 1);
        EXPECT_TRUE(checksum_valid(answer));
        break;
    }
  }
}

TEST(Ipv6Refusal, AnAnswerFitsTheMinimumMtu) {
  // The appended characters are read as hex, giving 1400 bytes of 0xaa after the 12-byte UDP part:
  // 1452 bytes in all, more than an answer can quote.
  const Bytes big = ipv6("11", kUdp + std::string(2 * 1400, 'a'));
  const Bytes answer = refusal(big);
  ASSERT_EQ(answer.size(), kIpv6MinMtu);
  // The answer is exactly kIpv6MinMtu bytes and its payload length is 1240, so the cap is 1280.
  // After the 48 bytes of headers, 1232 bytes from the start of the original packet fit.
  EXPECT_EQ(answer[4] << 8 | answer[5], 1240);
  EXPECT_TRUE(std::equal(answer.begin() + 48, answer.end(), big.begin()));
  EXPECT_TRUE(checksum_valid(answer));
}

TEST(Ipv6Refusal, AnswersAreRateLimited) {
  const auto t0 = RefusalLimiter::Clock::time_point{} + 1h;
  // The first 60 tries at t0 get only kBurst. 100 ms later, a tenth of a second's rate has
  // refilled. After 10 s idle, the refill is still capped at kBurst.
  struct Step {
    std::chrono::milliseconds at;
    int tries;
    int allowed;
  } steps[] = {
      {0ms, 60, RefusalLimiter::kBurst},      // a burst, then nothing
      {100ms, 10, RefusalLimiter::kPerSecond / 10},  // refilled at the rate
      {10s, 60, RefusalLimiter::kBurst},      // never more than a burst
  };
  // One limiter serves all three steps, so each step sees the tokens the earlier ones left.
  RefusalLimiter limiter;
  for (const auto& step : steps) {
    int allowed = 0;
    for (int i = 0; i < step.tries; ++i) allowed += limiter.allow(t0 + step.at) ? 1 : 0;
    EXPECT_EQ(allowed, step.allowed) << step.at.count() << " ms";
  }

  Ipv6Refusal refusal;
  const Bytes syn = ipv6("06", kSyn);
  int answered = 0;
  // Sixty SYNs arrive at one instant and kBurst of them are answered, so a fresh Ipv6Refusal
  // starts with a full burst.
  for (int i = 0; i < 60; ++i) answered += refusal.answer(syn, t0).empty() ? 0 : 1;
  EXPECT_EQ(answered, RefusalLimiter::kBurst);
}

}  // namespace
}  // namespace veltrano::tun2socks
