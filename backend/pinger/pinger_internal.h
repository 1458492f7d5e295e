#pragma once
// Parts of the probe that only its own tests call directly.

namespace veltrano::pinger {

inline constexpr int kDefaultAttempts = 5;
// A probe blocks its caller for up to count x 1.1 s; more attempts than this are not made.
inline constexpr int kMaxAttempts = 10;
inline constexpr int kDefaultPort = 443;

// The attempts a probe makes for `count`: 5 below 1, at most kMaxAttempts.
int attemptCount(int count);
// The port a probe connects to: 443 for anything outside 1..65535.
int probePort(int port);

}  // namespace veltrano::pinger
