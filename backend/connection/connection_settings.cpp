/*
 * Updates the stored connection choices from a JSON parameter map under one mutex and logs each
 * value it takes. The getters read under the same lock, and serverIP returns a copy, so a reader
 * never sees a half-written address.
 */
#include "connection_settings.h"

#include "core/json_value.h"
#include "core/process_log.h"

namespace veltrano::connection {

namespace plog = core::plog;

void ConnectionSettings::load(const nlohmann::json& params) {
  std::lock_guard lock(mu_);
  // The value's type is checked before get is called, so a missing key or a value of another type
  // leaves the setting unchanged.
  if (const auto& v = core::member(params, "killSwitch"); v.is_boolean()) {
    killSwitchEnabled_ = v.get<bool>();
    plog::info("Kill switch setting loaded", {{"killSwitch", killSwitchEnabled_}});
  }
  if (const auto& v = core::member(params, "disconnectOnSleep"); v.is_boolean()) {
    disconnectOnSleep_ = v.get<bool>();
    plog::info("Disconnect on sleep setting loaded", {{"disconnectOnSleep", disconnectOnSleep_}});
  }
  if (const auto& v = core::member(params, "serverAddress"); v.is_string()) {
    serverIP_ = v.get<std::string>();
    plog::info("Server IP stored for kill switch", {{"serverIP", serverIP_}});
  }
}

bool ConnectionSettings::killSwitchEnabled() const {
  std::lock_guard lock(mu_);
  return killSwitchEnabled_;
}

bool ConnectionSettings::disconnectOnSleep() const {
  std::lock_guard lock(mu_);
  return disconnectOnSleep_;
}

std::string ConnectionSettings::serverIP() const {
  std::lock_guard lock(mu_);
  return serverIP_;
}

}  // namespace veltrano::connection
