/*
 * Builds names for things kept aside: a UTC time stamp, and the first free name among base,
 * base-2, up to base-10.
 */
#include "aside_name.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace veltrano::storage {

std::string asideStamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

core::Result<std::string> claimAsideName(const std::string& base,
                                         const std::function<core::Result<bool>(const std::string&)>& claim) {
  constexpr int kNameAttempts = 10;
  for (int n = 1; n <= kNameAttempts; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto taken = claim(name);
    // A claim error ends the search at once.
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return name;
  }
  // Reached only when all ten names are taken.
  return core::failf("every name of the form {} is taken", base);
}

}  // namespace veltrano::storage
