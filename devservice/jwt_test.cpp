#include "devservice/jwt.h"

#include <gtest/gtest.h>

namespace veltrano::devservice {
namespace {

using namespace std::chrono_literals;

TEST(JwtTest, Base64urlRoundTrip) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xfb\xff\xfe", 3), std::string(100, '\x3e')}) {
    std::string text = base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64urlDecode(text), bytes);
  }
  EXPECT_EQ(base64urlDecode("a"), std::nullopt);    // a remainder of one character
  EXPECT_EQ(base64urlDecode("ab+c"), std::nullopt);  // standard alphabet
}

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
  std::string forgedPayload = base64url(R"({"Guid":"guid-2","Email":"b@example.test","Uuid":"u","jti":"j","exp":9999999999})");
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
  for (const auto& c : cases) EXPECT_EQ(signer.verify(c.token), std::nullopt) << c.name;
}

}  // namespace
}  // namespace veltrano::devservice
