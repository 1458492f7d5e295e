#pragma once
// The per-connection choices a connection service keeps from the last parameter map it was given:
// kill switch wanted, disconnect on sleep wanted, and the server address the kill switch lets
// through. A map that lacks a key, or holds a value of another type there, keeps the previous value.

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::connection {

class ConnectionSettings {
 public:
  // Takes "killSwitch" (boolean), "disconnectOnSleep" (boolean) and "serverAddress" (string, as is).
  void load(const nlohmann::json& params);

  bool killSwitchEnabled() const;
  bool disconnectOnSleep() const;
  std::string serverIP() const;

 private:
  mutable std::mutex mu_;
  bool killSwitchEnabled_ = false;
  bool disconnectOnSleep_ = false;
  std::string serverIP_;
};

}  // namespace veltrano::connection
