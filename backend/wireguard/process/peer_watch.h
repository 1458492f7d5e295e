#pragma once
// Tells a server that stopped answering from one that is merely idle, from what the engine knows of
// the peer. Packets sent with nothing authenticated coming back are not enough (persistent
// keepalives are not answered by an idle server); a handshake that also went unanswered for
// kServerSilenceLimit is. Once dead, the peer stays dead until something authenticated arrives from
// it, also after the engine gave up its handshake attempt.

#include <optional>

#include "connection/server_silence.h"
#include "engine/timers.h"

namespace veltrano::wireguard::process {

class PeerWatch {
 public:
  // Whether the peer counts as dead at `now` (a time of the engine's steady clock).
  bool dead(const engine::PeerLiveness& peer, engine::SteadyTime now);

 private:
  bool dead_ = false;
  std::optional<engine::SteadyTime> receivedWhenDead_;  // the peer's last packet when it was declared dead
};

}  // namespace veltrano::wireguard::process
