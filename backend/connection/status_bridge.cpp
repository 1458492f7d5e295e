/*
 * Turns a polled tunnel status into front-end events and tells a drop that a user request caused
 * from an unexpected one. A poller thread reads the source on a ticker and pushes a status once it
 * has held for stableFor and differs from the last push. UserRequest raises requestSeq_ at both
 * ends of a request, and markConnected records the sequence a connection belongs to. Only a drop
 * with no request since then is reported as unexpected, and its callback runs on callbacks_
 * outside mu_.
 */
#include "status_bridge.h"

#include "core/clock_text.h"
#include "core/process_log.h"

namespace veltrano::connection {

namespace plog = core::plog;

StatusBridge::StatusBridge(std::shared_ptr<EventEmitter> emitter, StatusSource source, Options options)
    : emitter_(std::move(emitter)), source_(std::move(source)), options_(std::move(options)) {}

StatusBridge::~StatusBridge() {
  stopStatusBridge();
  // The poller is stopped first so it starts no further callbacks; then the running callback
  // threads are joined.
  callbacks_.joinAll();
}

std::string connectionStatusFor(std::string_view tunnelStatus) {
  if (tunnelStatus == "running") return kStatusConnected;
  if (tunnelStatus == "starting") return kStatusConnecting;
  if (tunnelStatus == "stopping") return kStatusDisconnecting;
  if (tunnelStatus == "error") return kStatusError;
  return kStatusDisconnected;
}

void StatusBridge::pushStatusIfChanged(const std::string& status) {
  std::lock_guard lock(mu_);
  pushLocked(status);
}

void StatusBridge::pushLocked(const std::string& status) {
  if (status == lastPushedStatus_) return;
  plog::info(options_.statusChangedMessage, {{"from", lastPushedStatus_}, {"to", status}});
  lastPushedStatus_ = status;
  // emit runs while the caller holds mu_, which is why an emitter must not call back into the
  // bridge.
  emitter_->emit(kVPNStatusDidChange, nlohmann::json::array({status}));
}

void StatusBridge::fail(const core::Error& err) {
  emitter_->emit(kVPNDidFail, nlohmann::json::array({err.text()}));
}

void StatusBridge::startStatusBridge() {
  // Any earlier poller is stopped and joined first, outside mu_, because the poller takes mu_ on
  // each tick.
  stopStatusBridge();
  std::lock_guard lock(mu_);
  auto stop = core::Context::withCancel(core::Context::background());
  pollStop_ = stop;
  poller_ = std::thread([this, stop] { poll(stop); });
}

bool StatusBridge::stopStatusBridge() {
  std::optional<core::Context> stop;
  std::thread poller;
  {
    std::lock_guard lock(mu_);
    // The context and thread are taken out under the lock but joined outside it; a second call
    // finds both empty and returns false.
    stop.swap(pollStop_);
    poller.swap(poller_);
  }
  if (!stop) return false;
  stop->cancel();
  poller.join();
  return true;
}

StatusBridge::UserRequest StatusBridge::beginUserRequest() {
  std::lock_guard lock(mu_);
  ++requestsRunning_;
  ++requestSeq_;
  return UserRequest(this);
}

StatusBridge::UserRequest::~UserRequest() {
  if (bridge_ == nullptr) return;
  std::lock_guard lock(bridge_->mu_);
  --bridge_->requestsRunning_;
  ++bridge_->requestSeq_;
}

void StatusBridge::markConnected() {
  std::lock_guard lock(mu_);
  connectedAt_ = options_.wallClock();
  // Seen up as of the end of the Connect that calls this (its end raises requestSeq_ once more):
  // a drop before the polling task has seen the connection stay up is unexpected too.
  seenUp_ = true;
  // For example, with a Connect running requestSeq_ might be 5 here; its end makes it 6, and
  // connectedSeq_ is set to 6 so the two match. With no request running, connectedSeq_ equals
  // requestSeq_ as it stands now.
  connectedSeq_ = requestSeq_ + (requestsRunning_ > 0 ? 1 : 0);
}

void StatusBridge::clearConnectedAt() {
  std::lock_guard lock(mu_);
  connectedAt_.reset();
  seenUp_ = false;
}

std::string StatusBridge::connectDate() const {
  if (source_() != kStatusConnected) return "";
  std::lock_guard lock(mu_);
  return connectedAt_ ? core::formatRFC3339(*connectedAt_) : "";
}

void StatusBridge::setOnUnexpectedDisconnect(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onUnexpectedDisconnect_ = std::move(callback);
}

void StatusBridge::reportDrop() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    // A drop is ignored unless the connection was seen up, no request is running, and none has run
    // since it was marked connected.
    if (!seenUp_ || requestsRunning_ > 0 || connectedSeq_ != requestSeq_) return;
    plog::warn(options_.unexpectedDisconnectMessage);
    callback = onUnexpectedDisconnect_;
    connectedAt_.reset();
    pushLocked(kStatusError);
    seenUp_ = false;
  }
  if (callback) callbacks_.start(std::move(callback));
}

void StatusBridge::poll(core::Context stop) {
  auto ticker = options_.makeTicker ? options_.makeTicker() : makeSteadyTicker(options_.pollPeriod);
  std::string observed;
  core::Clock::time_point observedSince;
  while (auto now = ticker->next(stop)) {
    uint64_t seqAtRead;
    {
      std::lock_guard lock(mu_);
      seqAtRead = requestSeq_;
    }
    // The sequence is read before the status, so a request that starts in between fails the
    // comparison below.
    std::string status = source_();
    if (status != observed) {
      observed = status;
      observedSince = *now;
      continue;
    }
    // A status is acted on only after the same value has been read for stableFor since it first
    // appeared; any change restarts the wait.
    if (*now - observedSince < options_.stableFor) continue;

    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      // A request ran since the read: the status may be stale and the request pushes its own.
      if (requestsRunning_ > 0 || requestSeq_ != seqAtRead) continue;
      bool connected = status == kStatusConnected;
      bool dropped = status == kStatusDisconnected || status == kStatusError;
      if (seenUp_ && dropped && connectedSeq_ == seqAtRead) {
        plog::warn(options_.unexpectedDisconnectMessage);
        callback = onUnexpectedDisconnect_;
      }
      if (connected) {
        connectedSeq_ = seqAtRead;
        // connectedAt_ keeps its first value across polls, so the connect date does not move on
        // every tick.
        if (!connectedAt_) connectedAt_ = options_.wallClock();
      } else {
        connectedAt_.reset();
      }
      pushLocked(status);
      // seenUp_ follows the pushed status, so a further disconnected reading after a drop raises
      // no second callback.
      seenUp_ = connected;
    }
    if (callback) callbacks_.start(std::move(callback));
  }
}

}  // namespace veltrano::connection
