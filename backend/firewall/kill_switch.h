#pragma once
// The kill switch: firewall rules that block the machine's traffic outside the tunnel after a
// connection dropped by itself. It decides nothing about when to act; the application arms it
// (SetAllowedIPs, SetVPNInterface, SetEnabled) and calls Activate and Deactivate.
//
// States: made (disabled, inactive) -> armed (SetEnabled true) -> active (Activate) -> armed
// (Deactivate or Cleanup). Nothing is recorded outside memory: rules left by a killed process stay
// until the next Activate (which removes them first) or RemoveRules.
//
// One reader-writer lock guards the record; Activate and Deactivate hold it while their commands
// run. Messages go to the plain text log.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "firewall/rule_backend.h"

namespace veltrano::firewall {

class KillSwitch {
 public:
  // Over the rules of this platform.
  KillSwitch();
  explicit KillSwitch(std::unique_ptr<RuleBackend> rules);

  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  bool IsActive() const;
  // Stored as given; an empty name means no interface is allowed.
  void SetVPNInterface(std::string name);
  // Stored as given; empty entries are skipped when rules are made.
  void SetAllowedIPs(std::vector<std::string> ips);

  // Does nothing unless enabled and inactive. Removes rules of an earlier activation, then adds
  // the rules. Fails only when the blocking could not be put in place; the switch stays armed.
  core::Status Activate();
  // Removes the rules when active. Never fails.
  core::Status Deactivate();
  // Removes the rules whatever the state; the active flag is unchanged. Never fails.
  core::Status RemoveRules();
  // Deactivate, for shutdown.
  core::Status Cleanup();

 private:
  // Expects the write lock to be held.
  core::Status removeRulesInternal();

  const std::unique_ptr<RuleBackend> rules_;
  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  bool active_ = false;
  std::vector<std::string> allowedIPs_;
  std::string vpnInterface_;
};

}  // namespace veltrano::firewall
