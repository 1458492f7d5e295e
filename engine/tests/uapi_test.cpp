/*
 * Checks that parse_set turns a configuration text of key=value lines into a device change with
 * per-peer sections. It also checks that bad input is refused with a negative errno code and an
 * exact message. Keys before the first public_key belong to the device, and each public_key line
 * opens a new peer section.
 */
#include "engine/uapi.h"

#include <gtest/gtest.h>

namespace veltrano::engine {
namespace {

// 64 hex digits, the 32 bytes of a key.
const std::string kKeyA(64, 'a');
// Mixed case. The parsed key comes back all lower case (checked below), so upper-case digits are
// accepted.
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

TEST(UapiParse, ReadsDeviceAndPeerSections) {
  // The same public key appears in two sections, and each section stays a separate entry, so three
  // peers come out.
  const std::string text = "private_key=" + kKeyA + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                           "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\nh1=100\nh2=200\nh3=300\nh4=400\n"
                           "public_key=" + kKeyB + "\npreshared_key=" + kKeyA +
                           "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                           "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\nprotocol_version=1\n"
                           "public_key=" + kKeyA + "\nremove=true\npublic_key=" + kKeyA + "\nupdate_only=true\n";
  const auto change = parse_set(text);
  ASSERT_TRUE(change) << change.error().message;
  EXPECT_EQ(key_to_hex(change->private_key->bytes), kKeyA);
  EXPECT_EQ(change->listen_port, 51820);
  EXPECT_EQ(change->fwmark, 7u);
  EXPECT_TRUE(change->replace_peers);
  const std::uint32_t expected[] = {4, 40, 70, 15, 18, 100, 200, 300, 400};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(change->obfuscation[i], expected[i]) << kObfuscationKeys[i];
  ASSERT_EQ(change->peers.size(), 3u);
  const PeerChange& peer = change->peers[0];
  EXPECT_EQ(key_to_hex(peer.public_key), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(peer.endpoint->to_string(), "[fd00::1]:51820");
  EXPECT_EQ(peer.persistent_keepalive, 25);
  EXPECT_TRUE(peer.replace_allowed_ips);
  ASSERT_EQ(peer.allowed_ips.size(), 2u);
  // IPv6 ranges print in compressed form.
  EXPECT_EQ(peer.allowed_ips[1].to_string(), "fd00::/64");
  EXPECT_TRUE(change->peers[1].remove);
  EXPECT_TRUE(change->peers[2].update_only);
}

TEST(UapiParse, RefusesBadInputWithTheProtocolErrorNumber) {
  struct Case {
    std::string text;
    int code;
    std::string message;
  };
  const std::string peer = "public_key=" + kKeyB + "\n";
  const Case cases[] = {
      {"private_key=abc\n", -EINVAL, "invalid private_key"},
      {"private_key=" + std::string(63, 'a') + "g\n", -EINVAL, "invalid private_key"},
      {"listen_port=65536\n", -EINVAL, "invalid listen_port"},
      {"listen_port=-1\n", -EINVAL, "invalid listen_port"},
      {"fwmark=x\n", -EINVAL, "invalid fwmark"},
      {"replace_peers=false\n", -EINVAL, "replace_peers must be \"true\""},
      {"jc=\n", -EINVAL, "invalid jc"},
      {"h4=4294967296\n", -EINVAL, "invalid h4"},
      {"bogus=1\n", -EINVAL, "invalid device key \"bogus\""},
      {"# Error: invalid private key format", -EPROTO, "malformed line 1: no \"=\""},
      {"listen_port=1\n\nprivate_key " + kKeyA + "\n", -EPROTO, "malformed line 3: no \"=\""},
      {"public_key=\n", -EINVAL, "invalid public_key"},
      {peer + "endpoint=10.0.0.1\n", -EINVAL, "invalid endpoint"},
      {peer + "endpoint=fd00::1:51820\n", -EINVAL, "invalid endpoint"},
      {peer + "endpoint=host.example:51820\n", -EINVAL, "invalid endpoint"},
      {peer + "allowed_ip=10.0.0.0/40\n", -EINVAL, "invalid allowed_ip"},
      {peer + "persistent_keepalive_interval=70000\n", -EINVAL, "invalid persistent_keepalive_interval"},
      {peer + "protocol_version=2\n", -EINVAL, "unsupported protocol_version"},
      {peer + "listen_port=1\n", -EINVAL, "invalid peer key \"listen_port\""},
      {peer + "remove=yes\n", -EINVAL, "remove must be \"true\""},
  };
  for (const auto& c : cases) {
    const auto result = parse_set(c.text);
    ASSERT_FALSE(result) << c.text;
    // Codes are negative errno values.
    EXPECT_EQ(result.error().code, c.code) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace veltrano::engine
