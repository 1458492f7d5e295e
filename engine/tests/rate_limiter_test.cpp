/*
 * Checks a per-source handshake limiter that allows five at once and then refills at twenty per
 * second. IPv4 sources are keyed by address, whatever their port, and IPv6 sources by their /64.
 */
#include "engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano::engine {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's zero, so the final check at start + 1h comes a full hour after every
// step.
const SteadyTime start = SteadyTime{} + 1h;

// Dereferences the parse result unchecked, so every literal here must parse.
Endpoint at(const std::string& text) { return *Endpoint::parse(text); }

TEST(HandshakeRateLimiter, FiveAtOnceThenTwentyPerSecondPerSource) {
  HandshakeRateLimiter limiter;
  struct Step {
    std::string source;
    std::chrono::milliseconds after;  // since start
    bool allowed;
  };
  // At twenty per second one token returns each 50 ms: at 49 ms none has, at 50 ms one is taken,
  // at 60 ms only 10 ms have passed, and at 100 ms one more is taken. The fifth distinct
  // 2001:db8::/64 address is refused because the repeated ::1 already spent a token.
  const Step steps[] = {
      {"192.0.2.1:1", 0ms, true},    {"192.0.2.1:2", 0ms, true},      {"192.0.2.1:3", 0ms, true},
      {"192.0.2.1:4", 0ms, true},    {"192.0.2.1:5", 0ms, true},      {"192.0.2.1:6", 0ms, false},  // burst spent
      {"192.0.2.2:1", 0ms, true},                                                                  // its own bucket
      {"[2001:db8::1]:1", 0ms, true}, {"[2001:db8::1]:1", 0ms, true}, {"[2001:db8::2]:1", 0ms, true},
      {"[2001:db8::3]:1", 0ms, true}, {"[2001:db8::4]:1", 0ms, true}, {"[2001:db8::5]:1", 0ms, false},  // one /64
      {"[2001:db8:0:1::1]:1", 0ms, true},
      {"192.0.2.1:1", 49ms, false},  {"192.0.2.1:1", 50ms, true},     {"192.0.2.1:1", 60ms, false},
      {"192.0.2.1:1", 100ms, true},  {"192.0.2.1:1", 100ms, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(limiter.allow(at(step.source), start + step.after), step.allowed) << step.source << " " << step.after.count();
  }
  // A long silence fills the bucket up to the burst, no further.
  int allowed = 0;
  // Twenty tries after an hour's silence: only kBurst pass, because the refill stops at the burst
  // size.
  for (int i = 0; i < 20; ++i) allowed += limiter.allow(at("192.0.2.1:1"), start + 1h) ? 1 : 0;
  EXPECT_EQ(allowed, HandshakeRateLimiter::kBurst);
}

}  // namespace
}  // namespace veltrano::engine
