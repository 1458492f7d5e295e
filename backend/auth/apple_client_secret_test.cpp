#include "apple_client_secret.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "auth.h"
#include "oauth_result.h"
#include "provider_endpoints.h"
#include "auth/tests/test_keys.h"
#include "core/base64.h"

namespace veltrano::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::hours kDay{24};

struct KeyEncoding {
  const char* name;
  std::string (*encode)(EVP_PKEY*);
};

class AppleKeyTest : public ::testing::Test {
 protected:
  PrivateKey key = testing::generateKey("EC", "P-256");
  PrivateKey publicKey = testing::publicHalf(key.get());
};

TEST_F(AppleKeyTest, ParsesEveryEncodingOfTheSameKey) {
  const KeyEncoding encodings[] = {
      {"PKCS#8 PEM", testing::pkcs8PEM},
      {"SEC 1 PEM", testing::sec1PEM},
      {"PKCS#8 DER", testing::pkcs8DER},
      {"SEC 1 DER", testing::sec1DER},
  };
  for (const auto& encoding : encodings) {
    SCOPED_TRACE(encoding.name);
    auto parsed = parseApplePrivateKey(encoding.encode(key.get()));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), publicKey.get()), 1);
  }
}

TEST(AppleKeyErrors, NameTheEncodingThatFailed) {
  PrivateKey ed25519 = testing::generateKey("ED25519", nullptr);
  std::string badPEM = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgc=\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"PKCS#8 PEM, not EC", testing::pkcs8PEM(ed25519.get()), "PEM: PKCS#8 parsed but not ECDSA"},
      {"PKCS#8 DER, not EC", testing::pkcs8DER(ed25519.get()), "DER: PKCS#8 parsed but not ECDSA"},
      {"PEM, no key inside", badPEM, "PEM present but unable to parse as PKCS#8 or EC"},
      {"neither", "not a key at all", "invalid p8 key: neither PEM nor DER parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseApplePrivateKey(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

struct Jwt {
  nlohmann::json header;
  nlohmann::json claims;
};

Jwt decode(const std::string& jwt) {
  std::size_t first = jwt.find('.');
  std::size_t second = jwt.find('.', first + 1);
  return {nlohmann::json::parse(core::base64Decode(jwt.substr(0, first), core::Base64::url).value()),
          nlohmann::json::parse(core::base64Decode(jwt.substr(first + 1, second - first - 1), core::Base64::url).value())};
}

TEST_F(AppleKeyTest, ClientSecretIsSignedWithTheKeyAndCarriesTheClaims) {
  auto before = std::chrono::system_clock::now();
  auto secret = BuildAppleClientSecret("TEAM123", "com.example.app", "KEY456", testing::sec1PEM(key.get()), 1h);
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_TRUE(testing::verifyES256(*secret, publicKey.get()));
  std::string tampered = *secret;
  tampered[tampered.find('.') - 1] ^= 1;
  EXPECT_FALSE(testing::verifyES256(tampered, publicKey.get()));

  Jwt jwt = decode(*secret);
  EXPECT_EQ(jwt.header, nlohmann::json({{"alg", "ES256"}, {"kid", "KEY456"}, {"typ", "JWT"}}));
  EXPECT_EQ(jwt.claims["iss"], "TEAM123");
  EXPECT_EQ(jwt.claims["sub"], "com.example.app");
  EXPECT_EQ(jwt.claims["aud"], "https://appleid.apple.com");
  int64_t iat = jwt.claims["iat"];
  EXPECT_GE(iat, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(jwt.claims["exp"].get<int64_t>() - iat, 3600);
}

TEST_F(AppleKeyTest, LifetimeOutsideZeroTo180DaysBecomes150Days) {
  struct Case {
    std::chrono::nanoseconds lifetime;
    int64_t seconds;
  } cases[] = {
      {200 * kDay, 12'960'000}, {180 * kDay, 15'552'000}, {0s, 12'960'000}, {-1s, 12'960'000}, {90 * kDay, 7'776'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime.count());
    auto secret = BuildAppleClientSecret("T", "C", "K", testing::pkcs8DER(key.get()), c.lifetime);
    ASSERT_TRUE(secret) << secret.error().text();
    Jwt jwt = decode(*secret);
    EXPECT_EQ(jwt.claims["exp"].get<int64_t>() - jwt.claims["iat"].get<int64_t>(), c.seconds);
  }
}

TEST_F(AppleKeyTest, ClientSecretRefusals) {
  PrivateKey p384 = testing::generateKey("EC", "P-384");
  std::string der = testing::pkcs8DER(key.get());
  struct Case {
    const char* team;
    const char* client;
    const char* keyID;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "C", "K", der, "missing TeamID/ClientID/KeyID/PEM"},
      {"T", "", "K", der, "missing TeamID/ClientID/KeyID/PEM"},
      {"T", "C", "", der, "missing TeamID/ClientID/KeyID/PEM"},
      {"T", "C", "K", "", "missing TeamID/ClientID/KeyID/PEM"},
      {"T", "C", "K", "junk", "invalid p8 key: neither PEM nor DER parsed"},
      {"T", "C", "K", testing::pkcs8DER(p384.get()), "key is invalid: ES256 needs a P-256 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto secret = BuildAppleClientSecret(c.team, c.client, c.keyID, c.bytes, 1h);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text(), c.error);
  }
}

TEST(AppleSignInTest, StartOAuthBuildsTheFormPostAuthorisationAddressWithoutAKey) {
  setOAuthResult("earlier result");
  auto url = StartOAuth("apple", "com.example.app", R"({"redirectUri": "https://api.example.com/apple/callback"})");
  ASSERT_TRUE(url) << url.error().text();
  std::regex expected(
      "https://appleid\\.apple\\.com/auth/authorize\\?access_type=offline&client_id=com\\.example\\.app"
      "&redirect_uri=https%3A%2F%2Fapi\\.example\\.com%2Fapple%2Fcallback&response_mode=form_post"
      "&response_type=code&scope=openid\\+email\\+name&state=[A-Za-z0-9_-]{32}");
  EXPECT_TRUE(std::regex_match(*url, expected)) << *url;
  EXPECT_EQ(GetOAuthResult(""), "earlier result");
  ClearOAuthResult();
}

TEST(AppleSignInTest, StartOAuthRefusals) {
  struct Case {
    std::string clientID;
    std::string payload;
    std::string error;
  } cases[] = {
      {"", R"({"redirectUri": "https://r"})", "missing clientID"},
      {"C", "redirectUri=x", "invalid Apple sign-in settings (expected JSON with redirectUri)"},
      {"C", "[1, 2]", "invalid Apple sign-in settings (expected JSON with redirectUri)"},
      {"C", R"({"redirectUri": 7})", "missing Apple redirectUri"},
      {"C", R"({"redirectUri": ""})", "missing Apple redirectUri"},
      {"C", "{}", "missing Apple redirectUri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto url = StartOAuth("apple", c.clientID, c.payload);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.error);
  }
}

}  // namespace
}  // namespace veltrano::auth
