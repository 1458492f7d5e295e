#pragma once
// Durations printed the short way: "15s", "1.5s", "100ms", "2m0s", "1h0m0s", "0s".

#include <chrono>
#include <string>

namespace veltrano::core {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace veltrano::core
