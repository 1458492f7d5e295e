#pragma once
// Events from the back end to the front end. The connection services emit through this interface;
// the application shell implements it and delivers each event to the page.

#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::connection {

// Event names the front end listens for.
inline constexpr const char* kVPNStatusDidChange = "VPNStatusDidChange";  // one string: a connection status
inline constexpr const char* kVPNDidFail = "VPNDidFail";                  // one string: a failure text
inline constexpr const char* kKillSwitchActivated = "KillSwitchActivated";  // {"reason", "time"}
inline constexpr const char* kKillSwitchStateChanged = "KillSwitchStateChanged";  // {"engaged", "reason"}

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers `name` with its argument list. Must not call back into the emitting service.
  virtual void emit(const std::string& name, const nlohmann::json& args) = 0;
};

}  // namespace veltrano::connection
