#pragma once
// The firewall rules of the kill switch on one platform.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/command_executor.h"

namespace veltrano::firewall {

// An add failed after some rules were made; they must be removed again.
inline constexpr core::ErrorKind kRulesLeftBehind{"kill switch rules left behind"};

class RuleBackend {
 public:
  virtual ~RuleBackend() = default;
  // Blocks all traffic in and out except what the platform's rule set allows: loopback, the
  // non-empty entries of `allowedIPs`, and the VPN interface when `vpnInterface` is not empty.
  // Fails when the blocking could not be put in place; an error of kind kRulesLeftBehind means
  // some rules exist and must be removed.
  virtual core::Status add(const std::vector<std::string>& allowedIPs, const std::string& vpnInterface) = 0;
  // Removes the rules, including the server rules for `allowedIPs`. Best effort.
  virtual void remove(const std::vector<std::string>& allowedIPs) = 0;
};

// `netsh advfirewall` rules (Windows Firewall).
std::unique_ptr<RuleBackend> netshRules(std::shared_ptr<platform::CommandExecutor> executor);
// One nftables table "inet veltrano_killswitch", added and removed with one `nft -f` each.
std::unique_ptr<RuleBackend> nftRules(std::shared_ptr<platform::CommandExecutor> executor);

// The backend of this platform over the system's command executor.
std::unique_ptr<RuleBackend> systemRules();

}  // namespace veltrano::firewall
