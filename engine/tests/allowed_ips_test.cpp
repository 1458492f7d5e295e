/*
 * Tests that IpPrefix::parse clears host bits and rejects malformed text, that AllowedIps returns
 * the longest matching prefix per family, that reinserting a prefix moves it and remove_value
 * drops only one value's prefixes, and that packet_addresses reads IPv4 and IPv6 headers.
 */
#include "engine/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrano::engine {
namespace {

// Both helpers dereference the parse result and take only valid text.
IpPrefix prefix(std::string_view text) { return *IpPrefix::parse(text); }
IpAddress address(std::string_view text) { return *IpAddress::parse(text); }

TEST(IpPrefix, ParsesAndClearsHostBits) {
  struct Case {
    std::string_view input;
    std::string_view normalised;  // empty: rejected
  };
  // A missing length means a full host prefix (/32 or /128); lengths past the family's width,
  // three-part IPv4 addresses, names and trailing characters are rejected.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},     {"10.1.2.3", "10.1.2.3/32"},      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},      {"::/0", "::/0"},                  {"2001:db8::1", "2001:db8::1/128"},
      {"10.0.0.0/33", ""},              {"fd00::/129", ""},                {"10.0.0.0/", ""},
      {"10.0.0/8", ""},                 {"example.com/8", ""},             {"10.0.0.0/8x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = IpPrefix::parse(c.input);
    if (c.normalised.empty()) {
      EXPECT_FALSE(parsed) << c.input;
    } else {
      ASSERT_TRUE(parsed) << c.input;
      EXPECT_EQ(parsed->to_string(), c.normalised);
    }
  }
}

TEST(AllowedIps, LongestPrefixWins) {
  // Values compare by pointer identity, so each case checks which insertion won.
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  AllowedIps<std::shared_ptr<int>> table;
  table.insert(prefix("0.0.0.0/0"), a);
  table.insert(prefix("10.0.0.0/8"), b);
  table.insert(prefix("10.1.2.3/32"), c);
  table.insert(prefix("fd00::/8"), b);
  table.insert(prefix("fd00:1::/32"), c);
  struct Case {
    std::string_view address;
    std::shared_ptr<int> expected;
  };
  const Case cases[] = {{"192.168.1.1", a}, {"10.9.9.9", b}, {"10.1.2.3", c},      {"10.1.2.4", b},
                        {"fd12::1", b},     {"fd00:1::5", c}, {"2001:db8::1", nullptr}};
  for (const auto& k : cases) EXPECT_EQ(table.lookup(address(k.address)), k.expected) << k.address;
}

TEST(AllowedIps, ReinsertMovesAPrefixAndRemovalForgetsOnlyThatPeer) {
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  AllowedIps<std::shared_ptr<int>> table;
  table.insert(prefix("10.0.0.0/24"), a);
  table.insert(prefix("10.0.1.0/24"), a);
  table.insert(prefix("fd00::/64"), a);
  table.insert(prefix("10.0.1.0/24"), b);
  auto listed = table.prefixes_of(a);
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p.to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.0/24", "fd00::/64"}));
  EXPECT_EQ(table.lookup(address("10.0.1.7")), b);
  table.remove_value(a);
  EXPECT_EQ(table.lookup(address("10.0.0.7")), nullptr);
  EXPECT_EQ(table.lookup(address("fd00::7")), nullptr);
  EXPECT_EQ(table.lookup(address("10.0.1.7")), b);
  EXPECT_TRUE(table.prefixes_of(a).empty());
}

TEST(PacketAddresses, ReadsHeadersAndRejectsMalformedOnes) {
  // Version 4 with a 20-byte header, total length 28 in bytes 2 to 3, source at 12 to 15 and
  // destination at 16 to 19.
  std::uint8_t v4[28] = {0x45, 0, 0, 28};
  v4[12] = 10, v4[15] = 1, v4[16] = 10, v4[19] = 2;
  auto parsed = packet_addresses(v4, sizeof v4);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source.to_string(), "10.0.0.1");
  EXPECT_EQ(parsed->destination.to_string(), "10.0.0.2");
  EXPECT_EQ(parsed->length, 28u);
  // 27 bytes are fewer than the total length of 28.
  EXPECT_FALSE(packet_addresses(v4, 27));  // shorter than the header claims
  EXPECT_FALSE(packet_addresses(v4, 10));
  // Version 6, payload length 8 in bytes 4 to 5, so 40 + 8 = 48 bytes; source at 8 to 23,
  // destination at 24 to 39.
  std::uint8_t v6[48] = {0x60, 0, 0, 0, 0, 8};
  v6[8] = 0xfd, v6[23] = 1, v6[24] = 0xfd, v6[39] = 2;
  parsed = packet_addresses(v6, sizeof v6);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source.to_string(), "fd00::1");
  EXPECT_EQ(parsed->destination.to_string(), "fd00::2");
  EXPECT_EQ(parsed->length, 48u);
  // Version 5 is neither IPv4 nor IPv6.
  std::uint8_t other[40] = {0x50};
  EXPECT_FALSE(packet_addresses(other, sizeof other));
}

}  // namespace
}  // namespace veltrano::engine
