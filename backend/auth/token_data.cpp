/*
 * Builds the JSON form of a sign-in result and the long text form of expiry times. expiryAfter
 * adds the lifetime both to the wall clock and to the steady clock measured from processStart.
 * expiryText then formats the two as local time with its zone, followed by a signed monotonic
 * reading.
 */
#include "token_data.h"

#include <ctime>

#include <fmt/format.h>

#include "core/clock_text.h"

namespace veltrano::auth {

namespace {

// Read at start-up: the origin of the monotonic readings in expiry texts.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Nanoseconds as ".5", ".000000001", or nothing for zero.
std::string fraction(int64_t nanos) {
  // The value is zero-padded to nine digits and then trimmed. For example, 500000000 gives
  // ".500000000", which becomes ".5"; since nanos is nonzero, a nonzero digit always stops the
  // trim before the dot.
  if (nanos == 0) return "";
  std::string digits = fmt::format(".{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

}  // namespace

nlohmann::ordered_json toJson(const User& user) {
  return {{"email", user.Email}, {"name", user.Name}, {"picture", user.Picture}};
}

nlohmann::ordered_json toJson(const TokenData& data) {
  nlohmann::ordered_json out = {
      {"accessToken", data.AccessToken}, {"refreshToken", data.RefreshToken}, {"expiry", data.Expiry}};
  if (!data.IDToken.empty()) out["idToken"] = data.IDToken;
  out["provider"] = data.Provider;
  if (data.User) out["user"] = toJson(*data.User);
  return out;
}

std::string expiryText(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds monotonic) {
  using namespace std::chrono;
  // Flooring keeps the sub-second remainder, wall - secs, non-negative even for times before the
  // epoch.
  auto secs = floor<seconds>(wall);
  std::tm tm = core::localTime(secs);
  long offset = core::utcOffset(tm, secs);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // The offset in seconds is shown as sign, hours and minutes: 3600 gives +0100, and -18000 gives
  // -0500.
  std::string offsetText = fmt::format("{}{:02}{:02}", sign, offset / 3600, (offset / 60) % 60);
#if defined(_WIN32)
  // Windows names zones with phrases ("W. Europe Standard Time"), not abbreviations.
  std::string zone = offsetText;
#else
  std::string zone = tm.tm_zone != nullptr && tm.tm_zone[0] != '\0' ? tm.tm_zone : offsetText;
#endif
  int64_t mono = monotonic.count();
  // The seconds and nanoseconds come from the absolute value, so -1500 ms prints as m=-1.500000000
  // rather than with a second minus sign inside.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {} m={}{}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(duration_cast<nanoseconds>(wall - secs).count()),
                     offsetText, zone, mono < 0 ? '-' : '+', (mono < 0 ? -mono : mono) / 1'000'000'000,
                     (mono < 0 ? -mono : mono) % 1'000'000'000);
}

std::string zeroTimeText() { return "0001-01-01 00:00:00 +0000 UTC"; }

std::string expiryAfter(std::chrono::seconds lifetime) {
  if (lifetime == std::chrono::seconds::zero()) return zeroTimeText();
  auto wall = std::chrono::system_clock::now() + lifetime;
  auto monotonic = std::chrono::steady_clock::now() - processStart + lifetime;
  return expiryText(wall, monotonic);
}

}  // namespace veltrano::auth
