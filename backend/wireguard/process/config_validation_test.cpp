/*
 * Table tests of the exact failure texts of ValidationCache::validateAndPrepareConfig, and of its
 * cache: failed texts are remembered, two texts are told apart by a digest of the whole text, the
 * cache stops growing at kMaxEntries, and hashConfig has a fixed key for the empty text.
 */
#include "wireguard/process/config_validation.h"

#include <gtest/gtest.h>

#include "wireguard/process/tests/test_keys.h"

namespace veltrano::wireguard::process {
namespace {

using namespace test;

// Builds a text that passes every check when given valid keys and a host:port endpoint; `extra`
// lands in the [Peer] section just before Endpoint, and an empty key argument leaves that key's
// value empty, which the key checks report as missing.
std::string config(const std::string& privateKey, const std::string& publicKey, const std::string& endpoint,
                   const std::string& extra = "") {
  return fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = {}\n{}Endpoint = {}\n",
                     privateKey, publicKey, extra, endpoint);
}

TEST(ConfigValidationTest, ErrorTexts) {
  struct Case {
    std::string config;
    std::string want;  // empty: valid
  };
  // The cases follow the order of the checks: structure comes first, so "[Interface]\nPrivateKey =
  // x\n" fails on the missing [Peer] section before any field; the last case, with valid keys and
  // endpoint but no Address line, gets through to the network check.
  const std::vector<Case> cases = {
      {config(kKeyA, kKeyB, "192.0.2.1:51820"), ""},
      {config(kKeyA, kKeyB, "[2001:db8::1]:51820", fmt::format("PresharedKey = {}\n", kKeyA)), ""},
      {"", "empty configuration"},
      {"[Peer]\n", "missing [Interface] section"},
      {"[Interface]\nPrivateKey = x\n", "missing [Peer] section"},
      {"[Interface]\n[Peer]\nPublicKey = x\nEndpoint = y\n", "missing required field: PrivateKey"},
      {"[Interface]\nPrivateKey = x\n[Peer]\nEndpoint = y\n", "missing required field: PublicKey"},
      {"[Interface]\nPrivateKey = x\n[Peer]\nPublicKey = y\n", "missing required field: Endpoint"},
      {config("", kKeyB, "192.0.2.1:1"), "missing private key"},
      {config(kKey33, kKeyB, "192.0.2.1:1"), "invalid private key: key must be exactly 32 bytes, got 33"},
      {config(kKeyA, kKey31, "192.0.2.1:1"), "invalid public key: key must be exactly 32 bytes, got 31"},
      {config(kKeyA, "", "192.0.2.1:1"), "missing public key"},
      {config(kKeyA, kKeyB, "192.0.2.1:1", "PresharedKey = ####\n"),
       "invalid preshared key: key is not valid base64: illegal base64 data at input byte 0"},
      {config(kKeyA, kKeyB, ""), "missing endpoint"},
      {config(kKeyA, kKeyB, "192.0.2.1"), "invalid endpoint format: address 192.0.2.1: missing port in address"},
      {config(kKeyA, kKeyB, "2001:db8::1:51820"), "invalid endpoint format: address 2001:db8::1:51820: too many colons in address"},
      {config(kKeyA, kKeyB, "[2001:db8::1:51820"), "invalid endpoint format: address [2001:db8::1:51820: missing ']' in address"},
      {fmt::format("[Interface]\nPrivateKey = {}\n[Peer]\nPublicKey = {}\nEndpoint = 192.0.2.1:1\n", kKeyA, kKeyB), "missing address"},
  };
  for (const auto& c : cases) {
    ValidationCache cache;  // fresh: every case validates
    auto got = cache.validateAndPrepareConfig(c.config);
    // A success compares as the empty text, which is what the valid cases want.
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.config;
  }
}

// A valid text after an invalid one of the same length and the same first and last byte.
TEST(ConfigValidationTest, CacheTellsTextsOfTheSameShapeApart) {
  std::string valid = config(kKeyA, kKeyB, "192.0.2.1:51820");
  std::string invalid = valid;
  // Same length and same first and last byte as the valid text, so only a key drawn from the whole
  // text keeps the two apart.
  invalid.replace(invalid.find("[Peer]"), 6, "[Pxxr]");
  ASSERT_EQ(valid.size(), invalid.size());
  ValidationCache cache;
  EXPECT_EQ(cache.validateAndPrepareConfig(invalid).error().text(), "missing [Peer] section");
  // The second look is answered from the cache, with the cache's own text rather than the first
  // failure's.
  EXPECT_EQ(cache.validateAndPrepareConfig(invalid).error().text(), "cached validation failed");
  // The valid text must not land on the invalid text's entry; its second call is answered from its
  // own entry.
  EXPECT_TRUE(cache.validateAndPrepareConfig(valid));
  EXPECT_TRUE(cache.validateAndPrepareConfig(valid));
}

TEST(ConfigValidationTest, CacheHoldsAtMostAHundredEntries) {
  ValidationCache cache;
  // Each text is distinct and fails the structure check for lack of [Peer], so the count shows
  // that failures are cached too and that 150 texts leave 100 entries.
  for (int i = 0; i < 150; ++i) (void)cache.validateAndPrepareConfig(fmt::format("[Interface]\n# {}\n", i));
  EXPECT_EQ(cache.cachedEntries(), 100u);
}

TEST(ConfigValidationTest, HashIsADigestOfTheWholeText) {
  // The empty text gets a fixed key rather than a digest.
  EXPECT_EQ(ValidationCache::hashConfig(""), "empty");
  EXPECT_EQ(ValidationCache::hashConfig("abc"), "sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace veltrano::wireguard::process
