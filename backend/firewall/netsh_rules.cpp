// Windows Firewall rules through `netsh advfirewall`. A block rule wins over every allow rule, so
// while the two block rules exist all traffic is blocked whatever the allow rules say.
#include <algorithm>

#include "firewall/rule_backend.h"

namespace veltrano::firewall {

namespace {

const std::string kOutbound = "VeltranoVPN_KillSwitch_Outbound";
const std::string kInbound = "VeltranoVPN_KillSwitch_Inbound";
const std::string kLoopback = "VeltranoVPN_KillSwitch_Outbound_Loopback";
const std::string kVPNInterface = "VeltranoVPN_KillSwitch_Outbound_VPNInterface";

std::string serverRuleName(std::string address) {
  std::ranges::replace(address, '.', '_');
  return "VeltranoVPN_KillSwitch_Outbound_VPNServer_" + address;
}

class NetshRules final : public RuleBackend {
 public:
  explicit NetshRules(std::shared_ptr<platform::CommandExecutor> executor) : executor_(std::move(executor)) {}

  core::Status add(const std::vector<std::string>& allowedIPs, const std::string& vpnInterface) override {
    platform::CommandOutput out = addRule({"name=" + kOutbound, "dir=out", "action=block", "enable=yes"});
    if (out.error) return core::failf("failed to create outbound block rule: {}, output: {}", *out.error, out.output);
    out = addRule({"name=" + kInbound, "dir=in", "action=block", "enable=yes"});
    if (out.error) {
      return core::fail(core::Error(
          fmt::format("failed to create inbound block rule: {}, output: {}", *out.error, out.output), &kRulesLeftBehind));
    }
    addRule({"name=" + kLoopback, "dir=out", "action=allow", "interface=loopback", "enable=yes"});
    for (const auto& ip : allowedIPs) {
      if (ip.empty()) continue;
      addRule({"name=" + serverRuleName(ip), "dir=out", "action=allow", "remoteip=" + ip, "enable=yes"});
    }
    if (!vpnInterface.empty()) {
      addRule({"name=" + kVPNInterface, "dir=out", "action=allow", "interfacetype=any", "enable=yes"});
    }
    return {};
  }

  void remove(const std::vector<std::string>& allowedIPs) override {
    std::vector<std::string> names{kOutbound, kInbound, kLoopback};
    for (const auto& ip : allowedIPs) {
      if (!ip.empty()) names.push_back(serverRuleName(ip));
    }
    names.push_back(kVPNInterface);
    for (const auto& name : names) netsh({"delete", "rule", "name=" + name});
  }

 private:
  platform::CommandOutput addRule(std::vector<std::string> settings) {
    std::vector<std::string> args{"add", "rule"};
    args.insert(args.end(), settings.begin(), settings.end());
    return netsh(args);
  }

  platform::CommandOutput netsh(const std::vector<std::string>& args) {
    std::vector<std::string> command{"netsh", "advfirewall", "firewall"};
    command.insert(command.end(), args.begin(), args.end());
    return executor_->run(core::Context::background(), command);
  }

  std::shared_ptr<platform::CommandExecutor> executor_;
};

}  // namespace

std::unique_ptr<RuleBackend> netshRules(std::shared_ptr<platform::CommandExecutor> executor) {
  return std::make_unique<NetshRules>(std::move(executor));
}

#if defined(_WIN32)
std::unique_ptr<RuleBackend> systemRules() { return netshRules(platform::systemCommandExecutor()); }
#endif

}  // namespace veltrano::firewall
