/*
 * Renders a signed nanosecond duration as short text with units. Below one second it prints ns, µs
 * or ms, with a trimmed fraction for the last two. Above that it prints hours, minutes and
 * fractional seconds, where minutes show whenever hours do. appendFraction supplies every decimal
 * point.
 */
#include "duration.h"

#include <cstdint>

namespace veltrano::core {

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // Left padding to prec digits keeps leading zeros: v=1005 with prec=3 gives frac "005", so the
  // text is "1.005", not "1.5".
  frac.insert(0, static_cast<size_t>(prec) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude of INT64_MIN does not fit in int64_t, so work unsigned.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    if (u < kMicro) {
      out += std::to_string(u) + "ns";
    } else if (u < kMilli) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t seconds = u / kSecond;
  uint64_t fraction = u % kSecond;
  // Example: 3723.5s gives hours 1, minutes (3723/60)%60 = 2 and seconds 3, printed as "1h2m3.5s".
  uint64_t hours = seconds / 3600, minutes = (seconds / 60) % 60;
  seconds %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes print whenever hours do, so 3600s reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Whole seconds and fraction are rejoined in nanoseconds for a 9-digit fraction; 90s gives
  // "1m30s".
  appendFraction(out, seconds * kSecond + fraction, 9);
  out += "s";
  return out;
}

}  // namespace veltrano::core
