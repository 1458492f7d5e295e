#pragma once
// Wall-clock time as text, always in local time.

#include <chrono>
#include <ctime>
#include <string>

namespace veltrano::core {

// RFC 3339 to the second with the zone offset: 2025-03-01T14:05:09+01:00, or ...Z for UTC.
std::string formatRFC3339(std::chrono::system_clock::time_point t);
// The plain log prefix form: 2025/03/01 14:05:09
std::string formatLogStamp(std::chrono::system_clock::time_point t);

// The local date and time fields of `t`.
std::tm localTime(std::chrono::system_clock::time_point t);
// Seconds east of UTC of the local time `local` that `t` reads as.
long utcOffset(const std::tm& local, std::chrono::system_clock::time_point t);

}  // namespace veltrano::core
