/*
 * Tracks evidence of a silent server through a set of timestamps. Failure reports go through
 * suspect, which dates the suspicion and refreshes last_failure_. Every entry point ends in tick,
 * which gives the unresponsive verdict at most once, until answered clears it. forget_stale drops
 * a suspicion unfed for kServerFailureWindow unless a verdict already stands. restart discards the
 * suspicion, and before_restart then makes attempts dated at or before it count for nothing.
 */
#include "tun2socks/server_watch.h"

#include <algorithm>

namespace veltrano::tun2socks {

using connection::kServerFailureWindow;

ServerWatch::Change ServerWatch::failed(Clock::time_point attempted, Clock::time_point now) {
  // An attempt made at or before the last restart only ticks; it cannot raise a suspicion.
  return before_restart(attempted) ? tick(now) : suspect(attempted, now);
}

ServerWatch::Change ServerWatch::closed_before_reply(std::uint64_t destination, Clock::time_point now) {
  while (!closed_.empty() && now - closed_.front().first >= kServerFailureWindow) closed_.pop_front();
  // Keeps one entry per destination, so repeated closes to one refusing destination count once:
  // closes to A, A, B leave two entries.
  std::erase_if(closed_, [&](const auto& close) { return close.second == destination; });
  closed_.emplace_back(now, destination);
  if (closed_.size() < static_cast<std::size_t>(connection::kClosedBeforeReplyDestinations)) return tick(now);
  return suspect(now, now);
}

ServerWatch::Change ServerWatch::probe_failed(Clock::time_point attempted, Clock::time_point now) {
  if (!suspect_since_ || before_restart(attempted)) return tick(now);  // an answer or a restart came while it was out
  probe_failed_ = true;
  return suspect(now, now);
}

ServerWatch::Change ServerWatch::suspect(Clock::time_point since, Clock::time_point now) {
  forget_stale(now);  // a suspicion gone stale starts again from this failure
  if (!suspect_since_) {
    // A suspicion never dates from before the last answer: an attempt at t=5 after an answer at
    // t=8 gives suspect_since_ = 8.
    suspect_since_ = last_answer_ ? std::max(since, *last_answer_) : since;
    probe_failed_ = false;
    last_probe_.reset();
  }
  last_failure_ = now;
  return tick(now);
}

ServerWatch::Change ServerWatch::answered(Clock::time_point now) {
  last_answer_ = now;
  suspect_since_.reset();
  probe_failed_ = false;
  closed_.clear();
  if (!unresponsive_) return Change::none;
  unresponsive_ = false;
  return Change::answering;
}

ServerWatch::Change ServerWatch::received(Clock::time_point now) {
  last_byte_ = now;
  return answered(now);
}

ServerWatch::Change ServerWatch::stalled(Clock::time_point now) {
  // Fires once per stop: stall_seen_ holds the last_byte_ value already acted on, and only new
  // bytes change last_byte_.
  if (!last_byte_ || stall_seen_ == last_byte_ || now - *last_byte_ < connection::kServerStallAfter) return tick(now);
  stall_seen_ = last_byte_;
  return suspect(now, now);
}

void ServerWatch::restart(Clock::time_point now) {
  restarted_at_ = now;
  suspect_since_.reset();
  probe_failed_ = false;
  last_probe_.reset();
  closed_.clear();
  stall_seen_ = last_byte_;  // bytes that stopped before now are no stall
}

bool ServerWatch::probe_due(Clock::time_point now) {
  // A true answer claims the slot by setting last_probe_, so the caller that gets it is the one
  // expected to start the probe.
  if (!suspect_since_ || (last_probe_ && now - *last_probe_ < connection::kServerProbeInterval)) return false;
  last_probe_ = now;
  return true;
}

void ServerWatch::forget_stale(Clock::time_point now) {
  // While unresponsive_ is set the suspicion is kept, so time alone cannot undo a verdict; only
  // answered clears it.
  if (suspect_since_ && !unresponsive_ && now - last_failure_ >= kServerFailureWindow) suspect_since_.reset();
}

ServerWatch::Change ServerWatch::tick(Clock::time_point now) {
  forget_stale(now);
  // A verdict needs all of these: an active suspicion, a probe that failed since it began, and
  // kServerVerdictDelay elapsed since suspect_since_.
  if (unresponsive_ || !suspect_since_ || !probe_failed_ || now - *suspect_since_ < connection::kServerVerdictDelay) return Change::none;
  unresponsive_ = true;
  return Change::unresponsive;
}

}  // namespace veltrano::tun2socks
