#pragma once
// The firewall rules of the kill switch on one platform.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "firewall/transport.h"
#include "platform/command_executor.h"
#include "platform/wfp.h"

namespace veltrano::firewall {

// An add failed after some rules were made; they must be removed again.
inline constexpr core::ErrorKind kRulesLeftBehind{"kill switch rules left behind"};

// What the block lets through besides loopback, DHCP and IPv6 neighbour discovery. Every
// transport has passed checkedTransport.
struct BlockRules {
  std::vector<Transport> transports;
  std::vector<std::string> vpnInterfaces;  // empty names are skipped
};

class RuleBackend {
 public:
  virtual ~RuleBackend() = default;
  // Replaces any block of ours with one that drops all traffic in, out and forwarded except what
  // `rules` and the platform's fixed allowances admit. Fails when the blocking could not be put
  // in place; an error of kind kRulesLeftBehind means some rules exist and must be removed.
  virtual core::Status add(const BlockRules& rules) = 0;
  // While the block of `current` is in place, admits what `widened` admits as well, without a
  // moment in which the block is missing.
  virtual core::Status widen(const BlockRules& current, const BlockRules& widened) = 0;
  // Removes the block, including the rules made for `rules`. Best effort.
  virtual void remove(const BlockRules& rules) = 0;
  // Whether a block of ours is in place, perhaps left by an earlier process.
  virtual bool present() = 0;
};

// Persistent filters in a sublayer of our own in the Windows Filtering Platform.
std::unique_ptr<RuleBackend> wfpRules(std::shared_ptr<platform::wfp::Engine> engine);
// That sublayer. Its key never changes, so a later version finds a block an earlier one left.
extern const platform::wfp::Sublayer kKillSwitchSublayer;
// One nftables table "inet veltrano_killswitch", added, replaced and removed with one `nft -f` each.
std::unique_ptr<RuleBackend> nftRules(std::shared_ptr<platform::CommandExecutor> executor);

// The backend of this platform over the system's command executor.
std::unique_ptr<RuleBackend> systemRules();

}  // namespace veltrano::firewall
