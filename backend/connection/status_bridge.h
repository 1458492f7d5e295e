#pragma once
// The status bridge of a connection service: it pushes connection status changes to the front
// end, reports failures, remembers when the connection came up, and runs the polling task that
// notices a connection dropping by itself.
//
// A service supplies its status source (a function giving the current connection status:
// "connected", "connecting", "disconnected", "disconnecting" or "error") and wraps each Connect
// and Disconnect in a UserRequest. The polling task acts only on a status it read while no request
// was running and none started or ended since; a drop counts as unexpected only when no request
// started after the connection was seen up. So a requested disconnect never looks like a drop,
// whatever the timing, and a stale poll never overwrites what a request pushed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "connection/event_emitter.h"
#include "connection/task_group.h"
#include "connection/ticker.h"
#include "core/context.h"
#include "core/error.h"

namespace veltrano::connection {

inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusDisconnected = "disconnected";
inline constexpr const char* kStatusDisconnecting = "disconnecting";
inline constexpr const char* kStatusError = "error";

// The connection status for a tunnel manager's status ("running", "starting", "stopping", "error";
// anything else is "disconnected").
std::string connectionStatusFor(std::string_view tunnelStatus);

class StatusBridge {
 public:
  using StatusSource = std::function<std::string()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Process-log messages, which name the service.
    std::string statusChangedMessage = "VPN status changed";
    std::string unexpectedDisconnectMessage = "Unexpected VPN disconnect detected";
    // How often the status is read, and how long it must stay the same before it is acted on.
    core::Clock::duration pollPeriod = std::chrono::seconds(2);
    core::Clock::duration stableFor = std::chrono::seconds(3);
    // Makes the polling task's ticker; a steady ticker with `pollPeriod` when empty.
    std::function<std::unique_ptr<Ticker>()> makeTicker;
    // The time stored as the connect time.
    WallClock wallClock = [] { return std::chrono::system_clock::now(); };
  };

  StatusBridge(std::shared_ptr<EventEmitter> emitter, StatusSource source, Options options);
  // Stops polling and waits for running unexpected-disconnect callbacks. Must not run on one.
  ~StatusBridge();
  StatusBridge(const StatusBridge&) = delete;
  StatusBridge& operator=(const StatusBridge&) = delete;

  // Emits kVPNStatusDidChange when `status` differs from the last one pushed. Events leave in
  // the order of the changes.
  void pushStatusIfChanged(const std::string& status);
  // Emits kVPNDidFail with the error's text.
  void fail(const core::Error& err);

  // Starts the polling task, ending one that runs.
  void startStatusBridge();
  // Ends the polling task and waits for it; false when none was running.
  bool stopStatusBridge();

  // Marks a Connect or Disconnect as running for as long as it lives.
  class UserRequest {
   public:
    UserRequest(UserRequest&& other) noexcept : bridge_(std::exchange(other.bridge_, nullptr)) {}
    UserRequest& operator=(UserRequest&&) = delete;
    ~UserRequest();

   private:
    friend class StatusBridge;
    explicit UserRequest(StatusBridge* bridge) : bridge_(bridge) {}
    StatusBridge* bridge_;
  };
  [[nodiscard]] UserRequest beginUserRequest();

  // The connection came up now (a successful Connect, which calls this inside its UserRequest):
  // from here a drop counts as unexpected.
  void markConnected();
  // The connection is gone (a Disconnect).
  void clearConnectedAt();
  // The connect time as RFC 3339 in local time while the status is "connected"; else empty.
  std::string connectDate() const;

  void setOnUnexpectedDisconnect(std::function<void()> callback);

  // The connection itself tells that it dropped (its server stopped answering): acted on at once,
  // as the polling task would after its stable reads, when the connection was seen up and no
  // request ran since. The polling task stays the way a drop is noticed otherwise.
  void reportDrop();

 private:
  void pushLocked(const std::string& status);
  void poll(core::Context stop);

  const std::shared_ptr<EventEmitter> emitter_;
  const StatusSource source_;
  const Options options_;

  mutable std::mutex mu_;
  std::optional<core::Context> pollStop_;
  std::thread poller_;
  // What the page assumes before any push: a service that stays idle never announces itself, so its
  // "disconnected" cannot override another service's status on the event both share.
  std::string lastPushedStatus_ = kStatusDisconnected;
  std::optional<std::chrono::system_clock::time_point> connectedAt_;
  std::function<void()> onUnexpectedDisconnect_;
  int requestsRunning_ = 0;
  // Raised whenever a user request starts or ends.
  uint64_t requestSeq_ = 0;
  // Whether the connection was last seen up, by a successful Connect or the polling task, and
  // requestSeq_ as it was then.
  bool seenUp_ = false;
  uint64_t connectedSeq_ = 0;

  TaskGroup callbacks_;
};

}  // namespace veltrano::connection
