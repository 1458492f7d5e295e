#include "tun2socks/server_watch.h"

namespace veltrano::tun2socks {

ServerWatch::Change ServerWatch::failed(Clock::time_point now) {
  if (!firstFailure_) firstFailure_ = now;
  if (unresponsive_ || now - *firstFailure_ < connection::kServerSilenceLimit) return Change::none;
  unresponsive_ = true;
  return Change::unresponsive;
}

ServerWatch::Change ServerWatch::answered() {
  firstFailure_.reset();
  if (!unresponsive_) return Change::none;
  unresponsive_ = false;
  return Change::answering;
}

}  // namespace veltrano::tun2socks
