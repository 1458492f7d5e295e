#pragma once
// Host latency probe: times complete TCP connection set-ups to host:port.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::pinger {

struct PingResult {
  bool Success = false;
  double Average = 0;  // milliseconds
  double Jitter = 0;   // population standard deviation, milliseconds
  std::optional<std::string> Error;
};

// JSON members "success", "average", "jitter", "error"; zero numbers and no error are left out.
nlohmann::ordered_json toJson(const PingResult& r);

// The result of a probe from its samples (milliseconds) and the last attempt's error.
PingResult summarize(const std::vector<double>& samples, const std::optional<std::string>& lastError);

// Makes `count` attempts (5 when below 1, at most 10) against `port` (443 when outside 1..65535),
// each limited to one second including name resolution, 100 ms apart. Blocks for the whole probe;
// never fails as a call.
PingResult PingHost(const std::string& host, int port, int count);

}  // namespace veltrano::pinger
