#include "firewall/kill_switch.h"

#include <mutex>

#include "core/text_log.h"

namespace veltrano::firewall {

KillSwitch::KillSwitch() : KillSwitch(systemRules()) {}

KillSwitch::KillSwitch(std::unique_ptr<RuleBackend> rules) : rules_(std::move(rules)) {}

void KillSwitch::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
  core::textLogf("Kill switch enabled status changed to: {}", enabled);
}

bool KillSwitch::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

bool KillSwitch::IsActive() const {
  std::shared_lock lock(mu_);
  return active_;
}

void KillSwitch::SetVPNInterface(std::string name) {
  std::unique_lock lock(mu_);
  vpnInterface_ = std::move(name);
}

void KillSwitch::SetAllowedIPs(std::vector<std::string> ips) {
  std::unique_lock lock(mu_);
  allowedIPs_ = std::move(ips);
}

core::Status KillSwitch::Activate() {
  std::unique_lock lock(mu_);
  if (!enabled_) {
    core::textLog("Kill switch is disabled, skipping activation");
    return {};
  }
  if (active_) {
    core::textLog("Kill switch already active");
    return {};
  }
  core::textLog("Activating kill switch...");
  removeRulesInternal();
  if (auto added = rules_->add(allowedIPs_, vpnInterface_); !added) {
    if (added.error().is(kRulesLeftBehind)) removeRulesInternal();
    return added;
  }
  active_ = true;
  core::textLog("Kill switch activated successfully");
  return {};
}

core::Status KillSwitch::removeRulesInternal() {
  core::textLog("Removing kill switch firewall rules...");
  rules_->remove(allowedIPs_);
  core::textLog("Kill switch firewall rules removed");
  return {};
}

core::Status KillSwitch::Deactivate() {
  std::unique_lock lock(mu_);
  if (!active_) {
    core::textLog("Kill switch not active, skipping deactivation");
    return {};
  }
  core::textLog("Deactivating kill switch...");
  removeRulesInternal();
  active_ = false;
  core::textLog("Kill switch deactivated successfully");
  return {};
}

core::Status KillSwitch::RemoveRules() {
  std::unique_lock lock(mu_);
  return removeRulesInternal();
}

core::Status KillSwitch::Cleanup() {
  core::textLog("Cleaning up kill switch...");
  return Deactivate();
}

}  // namespace veltrano::firewall
