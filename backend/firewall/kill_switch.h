#pragma once
// The kill switch: firewall rules that block the machine's traffic outside the tunnel after a
// connection dropped by itself. It decides nothing about when to act; the application arms it
// (SetAllowedTransports, SetVPNInterface, SetEnabled) and calls Activate, Widen and Deactivate.
//
// States: made (disabled, inactive) -> armed (SetEnabled true) -> active (Activate) -> armed
// (Deactivate or Cleanup). The rules on the system are the record that outlives the process: a
// block left by a killed process is found by AdoptLeftover at the next start and stays, active,
// until Deactivate.
//
// One reader-writer lock guards the record; every operation that runs commands holds it while
// they run. Messages go to the plain text log.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "firewall/rule_backend.h"

namespace veltrano::firewall {

// Why the block is in place.
inline constexpr const char* kReasonUnexpectedDisconnect = "unexpected_disconnect";
inline constexpr const char* kReasonLeftFromPreviousRun = "left_from_previous_run";

struct KillSwitchState {
  bool engaged = false;
  std::string reason;  // one of the reasons above while engaged, else empty

  bool operator==(const KillSwitchState&) const = default;
};

class KillSwitch {
 public:
  // Over the rules of this platform.
  KillSwitch();
  explicit KillSwitch(std::unique_ptr<RuleBackend> rules);

  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  bool IsActive() const;
  KillSwitchState GetState() const;
  // Stored as given; an empty name means no interface is allowed.
  void SetVPNInterface(std::string name);
  // What an activation lets through. A transport that could not be a rule (a host name, a bad
  // port) refuses the whole list, which then leaves the previous one in place.
  core::Status SetAllowedTransports(std::vector<Transport> transports);

  // Does nothing unless enabled and inactive. Puts the block in place with the allowed
  // transports; fails only when the blocking could not be put in place (the switch stays armed).
  core::Status Activate();
  // While active, lets `transports` and `vpnInterface` through as well, in one step with no gap
  // in the block (a new connection comes up under it). Does nothing while inactive.
  core::Status Widen(std::vector<Transport> transports, std::string vpnInterface);
  // Takes a block found on the system, left by an earlier process, as active. True when there was one.
  bool AdoptLeftover();
  // Removes the rules when active. Never fails.
  core::Status Deactivate();
  // Removes the rules whatever the state; the active flag is unchanged. Never fails.
  core::Status RemoveRules();
  // Deactivate, for shutdown.
  core::Status Cleanup();

 private:
  // Expects the write lock to be held.
  core::Status removeRulesInternal();
  BlockRules armedRules() const;

  const std::unique_ptr<RuleBackend> rules_;
  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  bool active_ = false;
  std::string reason_;
  std::vector<Transport> allowedTransports_;
  std::string vpnInterface_;
  // What the block in place admits (as far as this process knows).
  BlockRules applied_;
};

}  // namespace veltrano::firewall
