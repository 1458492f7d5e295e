/*
 * Issues a token, checks that its four claims come back unchanged, then checks that verify refuses
 * tokens from another signer, expired tokens, a swapped payload, a shortened or missing signature,
 * and text that is not a token.
 */
#include "devservice/jwt.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace veltrano::devservice {
namespace {

using namespace std::chrono_literals;

TEST(JwtTest, VerifiesOnlyItsOwnUnexpiredUntouchedTokens) {
  TokenSigner signer;
  Claims claims{"guid-1", "a@example.test", "uuid-1", "jti-1"};
  std::string token = signer.issue(claims, 60s);
  auto back = signer.verify(token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->guid, "guid-1");
  EXPECT_EQ(back->email, "a@example.test");
  EXPECT_EQ(back->uuid, "uuid-1");
  EXPECT_EQ(back->tokenId, "jti-1");

  auto firstDot = token.find('.');
  auto lastDot = token.rfind('.');
  // The forged payload carries a far-future exp and keeps the real header and signature, so only
  // the HMAC comparison can refuse it.
  std::string forgedPayload = core::base64Encode(R"({"Guid":"guid-2","Email":"b@example.test","Uuid":"u","jti":"j","exp":9999999999})",
                                                core::Base64::url);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"other signer", TokenSigner().issue(claims, 60s)},
      {"expired", signer.issue(claims, -1s)},
      {"payload replaced", token.substr(0, firstDot + 1) + forgedPayload + token.substr(lastDot)},
      {"signature cut", token.substr(0, lastDot + 5)},
      {"no signature", token.substr(0, lastDot)},
      {"garbage", "not a token"},
  };
  // The case's name is printed with any failure, to show which token was wrongly accepted.
  for (const auto& c : cases) EXPECT_EQ(signer.verify(c.token), std::nullopt) << c.name;
}

}  // namespace
}  // namespace veltrano::devservice
