/*
 * Implements the kill switch described in its header over a RuleBackend. Transport lists are
 * validated before the lock is taken. Activate installs the armed rules and records them in
 * applied_. Widen replaces applied_ with a superset through the backend's widen. Deactivate
 * removes applied_ together with the allowed transports. Every state change and backend call
 * happens under the unique lock on mu_, and readers take the shared lock.
 */
#include "firewall/kill_switch.h"

#include <algorithm>
#include <mutex>

#include "core/text_log.h"

namespace veltrano::firewall {

namespace {

// The check is all-or-nothing: the first refused transport fails the whole list, wrapped with
// context.
core::Result<std::vector<Transport>> checkedTransports(const std::vector<Transport>& transports) {
  std::vector<Transport> checked;
  for (const auto& t : transports) {
    auto one = checkedTransport(t);
    if (!one) return core::failWrap("kill switch allowed transport refused", one.error());
    checked.push_back(*one);
  }
  return checked;
}

}  // namespace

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

KillSwitchState KillSwitch::GetState() const {
  std::shared_lock lock(mu_);
  // The reason is reported only while active, even if reason_ were left set.
  return {active_, active_ ? reason_ : ""};
}

void KillSwitch::SetVPNInterface(std::string name) {
  std::unique_lock lock(mu_);
  vpnInterface_ = std::move(name);
}

core::Status KillSwitch::SetAllowedTransports(std::vector<Transport> transports) {
  // Validation runs before the lock is taken, and a refusal returns before allowedTransports_ is
  // touched.
  auto checked = checkedTransports(transports);
  if (!checked) return std::unexpected(checked.error());
  std::unique_lock lock(mu_);
  allowedTransports_ = std::move(*checked);
  return {};
}

// The interface is always a one-element list, even when the name is empty.
BlockRules KillSwitch::armedRules() const { return {allowedTransports_, {vpnInterface_}}; }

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
  BlockRules rules = armedRules();
  // On failure, active_ and applied_ stay unchanged, so the switch remains armed. Rules the
  // backend reports as left behind are removed before the error is returned.
  if (auto added = rules_->add(rules); !added) {
    if (added.error().is(kRulesLeftBehind)) rules_->remove(rules);
    return added;
  }
  applied_ = std::move(rules);
  active_ = true;
  reason_ = kReasonUnexpectedDisconnect;
  core::textLog("Kill switch activated successfully");
  return {};
}

core::Status KillSwitch::Widen(std::vector<Transport> transports, std::string vpnInterface) {
  auto checked = checkedTransports(transports);
  if (!checked) return std::unexpected(checked.error());
  std::unique_lock lock(mu_);
  if (!active_) return {};
  // Works on a copy, so a failed widen leaves applied_ describing the rules still in place.
  BlockRules widened = applied_;
  for (auto& t : *checked) {
    // Transports are added only when not already present. The interface is appended as given.
    if (std::ranges::find(widened.transports, t) == widened.transports.end()) widened.transports.push_back(std::move(t));
  }
  widened.vpnInterfaces.push_back(std::move(vpnInterface));
  core::textLog("Widening kill switch for a new connection...");
  // The backend gets both the old and the new rule sets so it can replace one with the other in a
  // single step.
  if (auto done = rules_->widen(applied_, widened); !done) return done;
  applied_ = std::move(widened);
  core::textLog("Kill switch widened");
  return {};
}

bool KillSwitch::AdoptLeftover() {
  std::unique_lock lock(mu_);
  // A leftover is adopted only when nothing is active here and the backend finds rules on the
  // system.
  if (active_ || !rules_->present()) return false;
  active_ = true;
  reason_ = kReasonLeftFromPreviousRun;
  // applied_ stays empty because this process does not know what the adopted block admits.
  applied_ = {};
  core::textLog("Kill switch rules of an earlier run found; the block stays until a disconnect or a new connection");
  return true;
}

core::Status KillSwitch::removeRulesInternal() {
  core::textLog("Removing kill switch firewall rules...");
  BlockRules rules = applied_;
  // The allowed transports are added so that rules from an adopted leftover, where applied_ is
  // empty, are still covered. remove's result is not inspected, and success is always returned.
  rules.transports.insert(rules.transports.end(), allowedTransports_.begin(), allowedTransports_.end());
  rules_->remove(rules);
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
  // Activity state is cleared after the removal attempt.
  removeRulesInternal();
  active_ = false;
  reason_.clear();
  applied_ = {};
  core::textLog("Kill switch deactivated successfully");
  return {};
}

core::Status KillSwitch::RemoveRules() {
  std::unique_lock lock(mu_);
  // The same removal without any state check. active_ and applied_ are left as they were.
  return removeRulesInternal();
}

core::Status KillSwitch::Cleanup() {
  core::textLog("Cleaning up kill switch...");
  // Cleanup has no behaviour of its own; it calls Deactivate, which takes the lock itself.
  return Deactivate();
}

}  // namespace veltrano::firewall
