#include "wireguard/process/peer_watch.h"

namespace veltrano::wireguard::process {

bool PeerWatch::dead(const engine::PeerLiveness& peer, engine::SteadyTime now) {
  if (dead_ && peer.last_received != receivedWhenDead_) dead_ = false;
  if (!dead_ && peer.sent_since_received && peer.handshake_started &&
      now - *peer.handshake_started >= connection::kServerSilenceLimit) {
    dead_ = true;
    receivedWhenDead_ = peer.last_received;
  }
  return dead_;
}

}  // namespace veltrano::wireguard::process
