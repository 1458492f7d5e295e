/*
 * PeerWatch follows one episode of unanswered data at a time: check starts a new episode whenever
 * the engine's unanswered-since time changes and then moves from quiet to probing to dead, while
 * restart moves the start of the silence and clears the probes without touching a verdict.
 */
#include "wireguard/process/peer_watch.h"

#include <algorithm>

namespace veltrano::wireguard::process {

PeerWatch::PeerWatch(std::chrono::nanoseconds handshakeRoundTrip)
    : silenceLimit_(std::max<std::chrono::nanoseconds>(connection::kProbeSilenceLimit, 4 * handshakeRoundTrip)) {}

PeerWatch::Verdict PeerWatch::check(const engine::PeerLiveness& peer, engine::SteadyTime now) {
  if (peer.data_unanswered_since != unansweredSince_) {
    unansweredSince_ = peer.data_unanswered_since;  // a new episode
    firstProbe_.reset();
    lastProbe_.reset();
    dead_ = false;
  }
  if (!unansweredSince_) return {};
  if (dead_) return {.dead = true};
  // The silence counts from the later of the episode start and the last restart: data unanswered
  // since 0 s with a restart at 6 s becomes suspect at 9 s, not 3 s.
  const auto silentSince = restartedAt_ ? std::max(*unansweredSince_, *restartedAt_) : *unansweredSince_;
  if (now - silentSince < connection::kSuspectAfter) return {};
  if (!firstProbe_) {
    firstProbe_ = lastProbe_ = now;
    return {.probe = true};
  }
  if (now - *firstProbe_ >= silenceLimit_) {
    dead_ = true;
    return {.dead = true};
  }
  if (now - *lastProbe_ < connection::kProbeInterval) return {};
  lastProbe_ = now;
  return {.probe = true};
}

void PeerWatch::restart(engine::SteadyTime now) {
  restartedAt_ = now;
  firstProbe_.reset();
  lastProbe_.reset();
}

}  // namespace veltrano::wireguard::process
