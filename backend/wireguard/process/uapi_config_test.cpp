/*
 * Checks convertConfigToIPC by comparing its whole output with expected text, using the shared
 * test keys and their hex forms. The tests cover a full configuration in text order, a table of
 * peer edge cases, a private key that replaces everything, and base64ToHex's error texts.
 */
#include "wireguard/process/uapi_config.h"

#include <gtest/gtest.h>

#include "wireguard/process/key_text.h"
#include "wireguard/process/tests/test_keys.h"

namespace veltrano::wireguard::process {
namespace {

using namespace test;

TEST(UapiConfigTest, ConvertsInTheOrderOfTheText) {
  // Address, DNS, MTU and the interface Endpoint must vanish, as must Unknown in the peer. The
  // mixed-case "privATEkey" must still match.
  std::string config = fmt::format(
      "[Interface]\nprivATEkey = {}\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\nMTU = 1420\nListenPort = 51000\n"
      "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\nEndpoint = 192.0.2.1:1\n\n"
      "[Peer]\nPublicKey = {}\nPresharedKey = {}\nAllowedIPs = 0.0.0.0/0,, ::/0\nEndpoint = 203.0.113.7:443\n"
      "PersistentKeepalive = 25\nUnknown = x\n",
      kKeyA, kKeyB, kKeyA);
  // The doubled comma in AllowedIPs must give exactly two allowed_ip lines, with no empty one.
  EXPECT_EQ(convertConfigToIPC(config),
            fmt::format("private_key={}\nlisten_port=51000\njc=4\njmin=40\njmax=70\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
                        "public_key={}\npreshared_key={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                        "endpoint=203.0.113.7:443\npersistent_keepalive_interval=25\n",
                        kKeyAHex, kKeyBHex, kKeyAHex));
}

TEST(UapiConfigTest, Peers) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  // Unconverted keys leave the bare "public_key=" placeholder. Lines before any header have no
  // section, so they give an empty result.
  const std::vector<Case> cases = {
      {"two peers", fmt::format("[Peer]\nPublicKey = {}\nAllowedIPs = 10.0.0.1/32\n[Peer]\nPublicKey = {}\n", kKeyA, kKeyB),
       fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\npublic_key={}\n", kKeyAHex, kKeyBHex)},
      {"first peer without key", fmt::format("[Peer]\nAllowedIPs = 10.0.0.1/32\n[Peer]\nPublicKey = {}\n", kKeyB),
       fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\npublic_key=\n", kKeyBHex)},
      {"public key of 31 bytes", fmt::format("[Peer]\nPublicKey = {}\n", kKey31), "public_key=\n"},
      {"preshared key not base64", "[Peer]\nPresharedKey = %%%\n", "public_key=\n"},
      {"interface only", "[Interface]\nListenPort = 5\n", "listen_port=5\n"},
      {"lines before a header", "ListenPort = 5\nPublicKey = x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convertConfigToIPC(c.config), c.want) << c.name;
}

TEST(UapiConfigTest, BadPrivateKeyReplacesTheWholeText) {
  // Keys of 33 bytes, 31 bytes and non-base64 text all give the marker, even though a valid peer
  // follows.
  for (const char* key : {kKey33, kKey31, "not base64"}) {
    EXPECT_EQ(convertConfigToIPC(fmt::format("[Interface]\nPrivateKey = {}\n[Peer]\nPublicKey = {}\n", key, kKeyA)),
              "# Error: invalid private key format")
        << key;
  }
}

TEST(UapiConfigTest, KeyConversionErrors) {
  EXPECT_EQ(base64ToHex(kKeyA).value(), kKeyAHex);
  EXPECT_EQ(base64ToHex(kKey31).error().text(), "invalid key length: expected 32 bytes, got 31");
  // This is 43 characters with no '=' padding, so decoding fails before any length check.
  auto bad = base64ToHex("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");  // padding missing
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to decode base64 key: ")) << bad.error().text();
}

}  // namespace
}  // namespace veltrano::wireguard::process
