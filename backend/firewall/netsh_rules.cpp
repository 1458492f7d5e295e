// Windows Firewall rules through `netsh advfirewall`. A block rule wins over every allow rule, so
// while the two block rules exist all traffic is blocked whatever the allow rules say; the allow
// rules carry protocol and port so that they say what the block is meant to admit. A block that
// admits its allowances needs the Windows Filtering Platform (own sublayer, permit filters).
#include <algorithm>

#include "firewall/rule_backend.h"

namespace veltrano::firewall {

namespace {

const std::string kOutbound = "VeltranoVPN_KillSwitch_Outbound";
const std::string kInbound = "VeltranoVPN_KillSwitch_Inbound";
const std::string kLoopback = "VeltranoVPN_KillSwitch_Outbound_Loopback";
const std::string kDHCP = "VeltranoVPN_KillSwitch_Outbound_DHCP";
const std::string kVPNInterface = "VeltranoVPN_KillSwitch_Outbound_VPNInterface";

// DHCP client to server, IPv4 and IPv6: local port, remote port.
const std::pair<const char*, const char*> kDHCPPorts[] = {{"68", "67"}, {"546", "547"}};

std::string serverRuleName(std::string address) {
  std::ranges::replace(address, '.', '_');
  return "VeltranoVPN_KillSwitch_Outbound_VPNServer_" + address;
}

bool hasInterface(const BlockRules& rules) {
  return std::ranges::any_of(rules.vpnInterfaces, [](const std::string& name) { return !name.empty(); });
}

class NetshRules final : public RuleBackend {
 public:
  explicit NetshRules(std::shared_ptr<platform::CommandExecutor> executor) : executor_(std::move(executor)) {}

  core::Status add(const BlockRules& rules) override {
    // Rules of the same name would be doubled, not replaced.
    remove(rules);
    platform::CommandOutput out = addRule({"name=" + kOutbound, "dir=out", "action=block", "enable=yes"});
    if (out.error) return core::failf("failed to create outbound block rule: {}, output: {}", *out.error, out.output);
    out = addRule({"name=" + kInbound, "dir=in", "action=block", "enable=yes"});
    if (out.error) {
      return core::fail(core::Error(
          fmt::format("failed to create inbound block rule: {}, output: {}", *out.error, out.output), &kRulesLeftBehind));
    }
    addRule({"name=" + kLoopback, "dir=out", "action=allow", "interface=loopback", "enable=yes"});
    for (const auto& [local, remote] : kDHCPPorts) {
      addRule({"name=" + kDHCP, "dir=out", "action=allow", "protocol=udp", std::string("localport=") + local,
               std::string("remoteport=") + remote, "enable=yes"});
    }
    addTransports(rules.transports);
    if (hasInterface(rules)) addInterfaceRule();
    return {};
  }

  core::Status widen(const BlockRules& current, const BlockRules& widened) override {
    std::vector<Transport> added;
    for (const auto& t : widened.transports) {
      if (std::ranges::find(current.transports, t) == current.transports.end()) added.push_back(t);
    }
    addTransports(added);
    if (hasInterface(widened) && !hasInterface(current)) addInterfaceRule();
    return {};
  }

  void remove(const BlockRules& rules) override {
    std::vector<std::string> names{kOutbound, kInbound, kLoopback, kDHCP};
    for (const auto& t : rules.transports) {
      std::string name = serverRuleName(t.address);
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
    names.push_back(kVPNInterface);
    for (const auto& name : names) netsh({"delete", "rule", "name=" + name});
  }

  bool present() override { return !netsh({"show", "rule", "name=" + kOutbound}).error; }

 private:
  // One rule per protocol; the rules of one address share its name, so one delete removes them all.
  void addTransports(const std::vector<Transport>& transports) {
    for (const auto& t : transports) {
      for (Protocol p : t.protocols) {
        addRule({"name=" + serverRuleName(t.address), "dir=out", "action=allow", std::string("protocol=") + protocolName(p),
                 "remoteip=" + t.address, "remoteport=" + std::to_string(t.port), "enable=yes"});
      }
    }
  }

  void addInterfaceRule() {
    addRule({"name=" + kVPNInterface, "dir=out", "action=allow", "interfacetype=any", "enable=yes"});
  }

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
