#pragma once
// The sign-in result handed to the front end, and the text form of its expiry time.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::auth {

struct User {
  std::string Email;
  std::string Name;
  std::string Picture;  // address of the profile picture
};

struct TokenData {
  std::string AccessToken;
  std::string RefreshToken;
  std::string Expiry;   // expiryText of the token's expiry
  std::string IDToken;  // left out of the JSON when empty
  std::string Provider;
  std::optional<::veltrano::auth::User> User;  // left out of the JSON when none
};

// Members "email", "name", "picture".
nlohmann::ordered_json toJson(const User& user);
// Members "accessToken", "refreshToken", "expiry", "idToken", "provider", "user" in this order.
nlohmann::ordered_json toJson(const TokenData& data);

// A point in time in the long form: local date and time to the second, a fraction of up to nine
// digits without trailing zeros, the zone offset and abbreviation, then " m=" and the signed
// seconds of the monotonic clock since the process started:
// "2025-03-01 15:05:09.5 +0100 CET m=+3600.000000001".
std::string expiryText(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds monotonic);
// The zero time: "0001-01-01 00:00:00 +0000 UTC".
std::string zeroTimeText();
// The expiry of a token that lives `lifetime` from now; zero time for a lifetime of zero.
std::string expiryAfter(std::chrono::seconds lifetime);

}  // namespace veltrano::auth
