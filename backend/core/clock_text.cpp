/*
 * Formats system-clock instants as local-time text, either as RFC 3339 with a numeric zone offset
 * or as a log prefix. Both go through localTime for the broken-down fields, and formatRFC3339 also
 * asks utcOffset for the offset in seconds east of UTC.
 */
#include "clock_text.h"

#include <ctime>

#include <fmt/format.h>

namespace veltrano::core {

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = utcOffset(tm, t);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Example: an offset of -19800 gives sign '-', 19800/3600 = 5 and (19800/60)%60 = 330%60 = 30,
  // so the suffix is "-05:30".
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

std::string formatLogStamp(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return tm;
}

// The same on every platform, unlike tm_gmtoff: the local fields taken as UTC, minus the instant.
long utcOffset(const std::tm& local, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted back before building the
  // calendar date.
  sys_days day = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  sys_seconds asUtc = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  // Reading the local fields as if they were UTC and subtracting the real instant leaves the zone
  // offset. For example, local 15:05:09 at instant 14:05:09 UTC gives 3600. The floor drops
  // sub-second ticks of t, which the tm fields never carry.
  return static_cast<long>((asUtc - floor<seconds>(t)).count());
}

}  // namespace veltrano::core
