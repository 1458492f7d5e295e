/*
 * Tests the expiry text, the JSON of a sign-in result and random state values. Each expiry case
 * pins TZ through ZoneGuard so the local-time conversion is predictable; the Windows cases show
 * the zone as its offset. The JSON cases compare dump() output, which fixes the member order and
 * checks that an empty idToken and an absent user are omitted.
 */
#include "token_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/tests/test_environment.h"
#include "random_state.h"

namespace veltrano::auth {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test's duration and restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // saved_ stays empty when TZ was unset, so the destructor unsets TZ instead of setting it to
    // an empty value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    core::setEnv("TZ", zone);
    // tzset makes the C library reread TZ; without it, the local-time conversion could keep the
    // zone it had already loaded.
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      core::setEnv("TZ", *saved_);
    } else {
      core::unsetEnv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::chrono::system_clock::time_point at(int64_t unixSeconds, int64_t nanos) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

TEST(ExpiryText, LongFormWithZoneAndMonotonicSeconds) {
  // 2025-03-01T14:05:09Z and 2025-07-01T12:00:00Z
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point wall;
    std::chrono::nanoseconds monotonic;
    const char* text;
  } cases[] = {
#if defined(_WIN32)
      // The C library reads TZ as a name and an offset (summer time only by US rules, and not at all
      // under Wine), and Windows names zones with phrases: the zone is shown as its offset.
      {"CET-1", at(1740837909, 500'000'000), 3600s + 1ns, "2025-03-01 15:05:09.5 +0100 +0100 m=+3600.000000001"},
      {"UTC0", at(1740837909, 123'456'789), 12'345'678'901ns, "2025-03-01 14:05:09.123456789 +0000 +0000 m=+12.345678901"},
      {"EST5", at(1740837909, 120'000'000), -1500ms, "2025-03-01 09:05:09.12 -0500 -0500 m=-1.500000000"},
#else
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1740837909, 500'000'000), 3600s + 1ns,
       "2025-03-01 15:05:09.5 +0100 CET m=+3600.000000001"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1751371200, 0), 0ns, "2025-07-01 14:00:00 +0200 CEST m=+0.000000000"},
      {"UTC0", at(1740837909, 123'456'789), 12'345'678'901ns, "2025-03-01 14:05:09.123456789 +0000 UTC m=+12.345678901"},
      {"EST5", at(1740837909, 120'000'000), -1500ms, "2025-03-01 09:05:09.12 -0500 EST m=-1.500000000"},
#endif
  };
  // The guard is destroyed at the end of each iteration, so every case starts from the original
  // TZ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZoneGuard zone(c.zone);
    EXPECT_EQ(expiryText(c.wall, c.monotonic), c.text);
  }
}

TEST(ExpiryText, NoLifetimeGivesTheZeroTime) {
  EXPECT_EQ(expiryAfter(0s), "0001-01-01 00:00:00 +0000 UTC");
  // Group 2 captures the monotonic seconds. processStart lies before the call, so a one-hour
  // lifetime gives at least 3600 and always a plus sign.
  std::regex longForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+(\d+)\.\d{9})");
  std::smatch match;
  std::string text = expiryAfter(3600s);
  ASSERT_TRUE(std::regex_match(text, match, longForm)) << text;
  EXPECT_GE(std::stoll(match[2]), 3600);
}

TEST(TokenDataJson, MembersInOrderAndEmptyOnesLeftOut) {
  TokenData full{.AccessToken = "at", .RefreshToken = "rt", .Expiry = "E", .IDToken = "id", .Provider = "google",
                 .User = User{.Email = "a@example.com", .Name = "A \"B\"", .Picture = "https://p/x?a=1&b=2"}};
  EXPECT_EQ(toJson(full).dump(),
            R"({"accessToken":"at","refreshToken":"rt","expiry":"E","idToken":"id","provider":"google",)"
            R"("user":{"email":"a@example.com","name":"A \"B\"","picture":"https://p/x?a=1&b=2"}})");
  // RefreshToken is emitted even when empty, whereas the empty IDToken and the missing User are
  // dropped.
  TokenData bare{.AccessToken = "at", .Expiry = "E", .Provider = "google"};
  EXPECT_EQ(toJson(bare).dump(), R"({"accessToken":"at","refreshToken":"","expiry":"E","provider":"google"})");
}

TEST(RandomState, URLSafeBase64WithoutPadding) {
  struct Case {
    int bytes;
    std::size_t length;
  } cases[] = {{0, 32}, {-5, 32}, {24, 32}, {1, 2}, {32, 43}};
  std::regex urlSafe("[A-Za-z0-9_-]+");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto state = randomState(c.bytes);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->size(), c.length);
    EXPECT_TRUE(std::regex_match(*state, urlSafe)) << *state;
  }
  // Two independent 24-byte draws matching would point to a generator that repeats itself.
  EXPECT_NE(*randomState(24), *randomState(24));
}

}  // namespace
}  // namespace veltrano::auth
