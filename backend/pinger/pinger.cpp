#include "pinger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "dial.h"
#include "pinger_internal.h"

namespace veltrano::pinger {

namespace {

using namespace std::chrono_literals;

// host:port, with an IPv6 literal in brackets.
std::string joinHostPort(const std::string& host, int port) {
  // Any colon marks an IPv6 literal: ("::1", 443) gives "[::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string numericAddress(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // Any family other than AF_INET6 is read as IPv4.
  if (endpoint.address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
  }
  return joinHostPort(text, port);
}

// One connection attempt; tries the resolved addresses in turn until one connects or the deadline
// passes.
core::Status connectOnce(const std::string& host, int port, Clock::time_point deadline) {
  auto endpoints = resolve(host, port, deadline);
  if (!endpoints) return core::failWrap("dial tcp", endpoints.error());
  std::optional<core::Error> last;
  for (const Endpoint& endpoint : *endpoints) {
    auto connected = connectWithin(endpoint, deadline);
    if (connected) return {};
    core::Error failed = core::wrap("dial tcp " + numericAddress(endpoint), connected.error());
    // A timeout means the shared deadline is spent, so later addresses would have no time; the
    // loop stops there.
    if (failed.is(kTimedOut)) return core::fail(std::move(failed));
    last = std::move(failed);
  }
  // Reached only when resolution gave an empty list.
  if (!last) return core::failf("dial tcp {}: no suitable address found", joinHostPort(host, port));
  return core::fail(*last);
}

}  // namespace

int attemptCount(int count) { return count < 1 ? kDefaultAttempts : std::min(count, kMaxAttempts); }

int probePort(int port) { return port < 1 || port > 65535 ? kDefaultPort : port; }

nlohmann::ordered_json toJson(const PingResult& r) {
  nlohmann::ordered_json j;
  j["success"] = r.Success;
  // Zero values and a missing error are left out of the JSON.
  if (r.Average != 0) j["average"] = r.Average;
  if (r.Jitter != 0) j["jitter"] = r.Jitter;
  if (r.Error) j["error"] = *r.Error;
  return j;
}

PingResult PingHost(const std::string& host, int port, int count) {
  count = attemptCount(count);
  port = probePort(port);
  std::vector<double> samples;
  std::optional<std::string> lastError;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    // Each attempt gets its own one-second deadline from its start, covering lookup and connect.
    auto connected = connectOnce(host, port, start + 1s);
    if (connected) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      // Integer division truncates to whole milliseconds before the conversion: 1.9 ms becomes 1,
      // and anything under 1 ms becomes 0.
      samples.push_back(static_cast<double>(elapsed / 1000000));
    } else {
      lastError = connected.error().text();
    }
    // The pause follows every attempt, the last one included.
    std::this_thread::sleep_for(100ms);
  }
  return summarize(samples, lastError);
}

PingResult summarize(const std::vector<double>& samples, const std::optional<std::string>& lastError) {
  PingResult result;
  // The last error is kept only when there is no sample; any sample at all means success, and the
  // errors of other attempts are dropped.
  if (samples.empty()) {
    result.Error = lastError.value_or("all pings failed");
    return result;
  }
  double sum = 0;
  for (double s : samples) sum += s;
  result.Average = sum / static_cast<double>(samples.size());
  double squares = 0;
  for (double s : samples) squares += (s - result.Average) * (s - result.Average);
  // Population standard deviation: for {10, 20, 30} the mean is 20, the squared deviations sum to
  // 200, 200 / 3 is 66.67, and its root is about 8.165.
  result.Jitter = std::sqrt(squares / static_cast<double>(samples.size()));
  result.Success = true;
  return result;
}

}  // namespace veltrano::pinger
