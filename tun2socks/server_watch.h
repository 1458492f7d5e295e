// Tells a Shadowsocks server that stopped answering: every connection to it failed (refused, timed
// out, or closed before any reply) for kServerSilenceLimit while new ones kept being tried. One
// reply on any connection makes it answering again.
#pragma once

#include <chrono>
#include <optional>

#include "backend/connection/server_silence.h"

namespace veltrano::tun2socks {

class ServerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { none, unresponsive, answering };

  // A connection to the server failed at `now`.
  Change failed(Clock::time_point now);
  // A connection got a reply from the server.
  Change answered();
  bool unresponsive() const { return unresponsive_; }

 private:
  std::optional<Clock::time_point> firstFailure_;  // of the failures since the last reply
  bool unresponsive_ = false;
};

}  // namespace veltrano::tun2socks
