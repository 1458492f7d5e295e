// Tells a Shadowsocks server that stopped answering from the relays' own experience of it. A
// failure (a connect refused, failed or past its deadline; a DNS query left unanswered; connections
// closed before any reply on their way to several destinations), or bytes that were flowing and
// stopped while connections are open, makes the server suspect: from then on tun2socks probes it,
// a plain connect every kServerProbeInterval. Any byte from the server on any connection, or a
// probe that connects, is an answer and clears everything. The server is unresponsive when nothing
// answered for kServerVerdictDelay after the suspicion began and a probe failed meanwhile. A
// failure dates from the attempt that failed: a connect that ran into its deadline means the server
// has been silent since its SYN went out, not only since the deadline. Failures are counted in a
// sliding window: a suspicion that no new failure fed for kServerFailureWindow is dropped, so
// failures far apart never add up. A send that found no network, and a resume from sleep, say
// nothing of the server: the suspicion ends, and attempts made before then no longer count.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "backend/connection/server_silence.h"

namespace veltrano::tun2socks {

class ServerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { none, unresponsive, answering };

  // A relay's connect failed or ran past its deadline, or a DNS query went unanswered; the attempt
  // was made at `attempted`.
  Change failed(Clock::time_point attempted, Clock::time_point now);
  // The server closed a connection to `destination` before sending anything: a failure only when
  // such closes reach several destinations, since one destination may simply refuse.
  Change closed_before_reply(std::uint64_t destination, Clock::time_point now);
  // A probe started at `attempted` could not connect (refused, failed or past its deadline).
  Change probe_failed(Clock::time_point attempted, Clock::time_point now);
  // Bytes from the server on a relay.
  Change received(Clock::time_point now);
  // A probe that connected.
  Change answered(Clock::time_point now);
  // Relays are open: bytes that came from the server and stopped kServerStallAfter ago make it
  // suspect, once for each stop.
  Change stalled(Clock::time_point now);
  // A send found no network (connection::isNoNetworkError), or the machine has just resumed from
  // sleep. A verdict already reached stands until the server answers.
  void restart(Clock::time_point now);
  // Whether a probe should start now; a true answer counts it as started.
  bool probe_due(Clock::time_point now);
  // The verdict that time alone brings, and the end of a suspicion nothing fed.
  Change tick(Clock::time_point now);
  bool unresponsive() const { return unresponsive_; }
  bool suspect() const { return suspect_since_.has_value(); }

 private:
  Change suspect(Clock::time_point since, Clock::time_point now);
  bool before_restart(Clock::time_point attempted) const { return restarted_at_ && attempted <= *restarted_at_; }
  void forget_stale(Clock::time_point now);

  std::optional<Clock::time_point> suspect_since_;  // the first failure since the last answer
  std::optional<Clock::time_point> last_answer_;
  std::optional<Clock::time_point> last_byte_;   // the last byte from the server on a relay
  std::optional<Clock::time_point> stall_seen_;  // the last byte whose stop was already taken up
  std::optional<Clock::time_point> restarted_at_;
  Clock::time_point last_failure_{};
  std::optional<Clock::time_point> last_probe_;
  bool probe_failed_ = false;  // a probe failed since the suspicion began
  bool unresponsive_ = false;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> closed_;  // closes before any reply, in the window
};

}  // namespace veltrano::tun2socks
