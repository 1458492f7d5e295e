#pragma once
// Tells a server that stopped answering from one that is merely idle, from what the engine knows of
// the peer (connection/server_silence.h has the times and their reasons). Data that went unanswered
// for kSuspectAfter makes the peer suspect, and the watch asks for probes; nothing that shows the
// peer hears us within the silence limit after the first probe makes it dead. It stays dead until
// the peer shows it hears us again. A peer that only sends (its own handshakes, say) is not heard.
// What went unanswered while the machine had no route to the peer, or before it slept, is no sign
// of the peer: the watch restarts the silence from then.

#include <optional>

#include "connection/server_silence.h"
#include "engine/timers.h"

namespace veltrano::wireguard::process {

class PeerWatch {
 public:
  struct Verdict {
    bool probe = false;  // send the peer a handshake initiation now
    bool dead = false;
  };

  // `handshakeRoundTrip`, as measured at connect, stretches the silence limit on a slow path: a
  // probe gets four round trips at least.
  explicit PeerWatch(std::chrono::nanoseconds handshakeRoundTrip = {});

  // The verdict at `now` (a time of the engine's steady clock).
  Verdict check(const engine::PeerLiveness& peer, engine::SteadyTime now);
  // The machine had no route to the peer at `now` (a send would fail with "network unreachable"),
  // or has just resumed from sleep: the silence counts again from `now` and the probes start over.
  // A verdict already reached stands until the peer answers.
  void restart(engine::SteadyTime now);

 private:
  std::chrono::nanoseconds silenceLimit_;
  std::optional<engine::SteadyTime> unansweredSince_;  // the episode watched: data unanswered since
  std::optional<engine::SteadyTime> restartedAt_;
  std::optional<engine::SteadyTime> firstProbe_;
  std::optional<engine::SteadyTime> lastProbe_;
  bool dead_ = false;
};

}  // namespace veltrano::wireguard::process
