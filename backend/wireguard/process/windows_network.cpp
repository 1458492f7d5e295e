#include "windows_network.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "core/process_log.h"
#include "wireguard/process/text_lines.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;
using Args = std::vector<std::string>;

namespace {

constexpr const char* kFirewallRules[] = {"VeltranoVPN_MSS_Clamping_IPv4", "VeltranoVPN_MSS_Clamping_IPv6"};
constexpr const char* kQoSPolicies[] = {"VeltranoVPN_Gaming_Priority", "VeltranoVPN_RealTime_UDP"};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool saysNotFound(const CommandOutput& ran) {
  return lowerCase(ran.output + " " + (ran.error ? ran.error->text() : "")).find("not found") != std::string::npos;
}

// `ip` stands in `line` as a whole address, not as the start of a longer one (10.8.0.2 in 10.8.0.20).
bool containsAddress(const std::string& line, const std::string& ip) {
  for (size_t at = line.find(ip); at != std::string::npos; at = line.find(ip, at + 1)) {
    auto boundary = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':'; };
    bool before = at == 0 || boundary(line[at - 1]);
    bool after = at + ip.size() == line.size() || boundary(line[at + ip.size()]);
    if (before && after) return true;
  }
  return false;
}

class WindowsNetwork : public SystemNetwork {
 public:
  WindowsNetwork(CommandRunner& runner, WindowsNetworkOptions options) : runner_(runner), options_(std::move(options)) {}

  core::Status validateAdministratorPrivileges() override {
    auto ran = runner_.executeCommandDirect({"net", "session"});
    if (ran.error) {
      if (lowerCase(ran.error->text()).find("access") != std::string::npos) return adminRequired();
      return core::failWrap("cannot verify administrator privileges", *ran.error);
    }
    if (lowerCase(ran.output).find("access is denied") != std::string::npos) return adminRequired();
    plog::debug("Administrator privileges confirmed");
    return {};
  }

  core::Status validateTunDriver() override {
    auto dir = options_.executableDir();
    if (!dir) return core::failWrap("cannot get executable path", dir.error());
    for (const auto& path : {*dir / "wintun.dll", *dir / "build" / "bin" / "wintun.dll",
                             std::filesystem::path("C:\\Windows\\System32\\wintun.dll")}) {
      if (options_.fileExists(path)) {
        plog::debug(fmt::format("WinTun driver found at: {}", path.string()));
        return {};
      }
    }
    return core::fail("WinTun driver not found - please ensure wintun.dll is available");
  }

  core::Status validateNetworkStack() override {
    plog::debug("Validating network stack...");
    if (auto ran = runner_.executeCommandDirect({"netsh", "int", "ip", "show", "config"}); ran.error) {
      return core::failWrap("TCP/IP stack appears to be corrupted", *ran.error);
    }
    auto routes = runner_.executeCommandDirect({"route", "print", "0.0.0.0"});
    if (routes.error) return core::failWrap("cannot access routing table", *routes.error);
    if (routes.output.find("0.0.0.0") == std::string::npos) {
      return core::fail("no default gateway found - check network connection");
    }
    plog::debug("Network stack validated successfully");
    return {};
  }

  void validateNoConflictingVPNs(const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"netsh", "interface", "show", "interface"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check existing interfaces: {}", *ran.error));
      return;
    }
    std::string own = lowerCase(interfaceName);
    for (const auto& line : splitLines(lowerCase(ran.output))) {
      for (const char* word : {"wireguard", "wg", "vpn", "tun", "tap"}) {
        if (line.find(word) != std::string::npos && line.find("connected") != std::string::npos &&
            line.find(own) == std::string::npos) {
          plog::debug(fmt::format("Warning: Potential conflicting VPN interface detected: {}", trim(line)));
        }
      }
    }
  }

  void validateFirewallCompatibility() override {
    auto ran = runner_.executeCommandDirect({"netsh", "advfirewall", "show", "currentprofile"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check firewall status: {}", *ran.error));
      return;
    }
    std::string out = lowerCase(ran.output);
    if (out.find("state") != std::string::npos && out.find("on") != std::string::npos) {
      plog::debug("Windows Firewall is active - ensure VPN traffic is allowed");
    }
  }

  void validateRoutingConflicts() override {
    auto ran = runner_.executeCommandDirect({"route", "print"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check routing conflicts: {}", *ran.error));
      return;
    }
    auto all = splitLines(ran.output);
    if (std::ranges::count_if(all, [](const std::string& l) { return l.find("0.0.0.0") != std::string::npos; }) > 1) {
      plog::debug("Warning: Multiple default routes detected - may cause routing conflicts");
    }
  }

  core::Status validateIPAddressConflicts(const std::string& ip, const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"netsh", "interface", "ip", "show", "addresses"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check IP conflicts: {}", *ran.error));
      return {};
    }
    auto all = splitLines(ran.output);
    std::string own = lowerCase(interfaceName);
    for (size_t i = 0; i < all.size(); ++i) {
      if (!containsAddress(all[i], ip)) continue;
      for (size_t back = 0; back <= 10 && back <= i; ++back) {
        std::string above = lowerCase(all[i - back]);
        if (above.find("interface") == std::string::npos) continue;
        if (above.find(own) == std::string::npos) return core::failf("IP address {} already in use on another interface", ip);
        break;
      }
    }
    validateIPRangeConflicts(ip);
    return {};
  }

  core::Status ping(const std::string& host) override {
    auto ran = runner_.executeCommandDirect({"ping", "-n", "1", "-w", "3000", host});
    if (ran.error) return core::failWrap("connectivity test failed", *ran.error);
    if (lowerCase(ran.output).find("reply from") == std::string::npos) return core::failf("no response from {}", host);
    return {};
  }

  // Windows routes of ours carry no mark, and a host route added without the persistent option
  // ends with the session; there is nothing to find here.
  void removeLeftovers() override {}

  core::Result<Gateway> getDefaultGateway(bool) override {
    auto ran = runner_.executeCommandDirect({"route", "print", "0.0.0.0"});
    if (ran.error) return core::failWrap("failed to execute route print", *ran.error);
    auto gateway = parseRoutePrintGateway(ran.output);
    if (!gateway) return std::unexpected(gateway.error());
    plog::debug(fmt::format("Default gateway: {}, interface index: {}", *gateway, 1));
    return Gateway{*gateway, ""};
  }

  core::Status addServerRoute(const std::string& server, const Gateway& gateway) override {
    Args args = {"route", "add", server, "mask", "255.255.255.255", gateway.address, "metric", "1"};
    plog::debug(fmt::format("Executing server route command: {}", platform::joinArgs(args)));
    auto ran = runner_.runCommandWithRetry(args, true);
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  void removeServerRoute(const std::string& server) override {
    if (server.empty()) return;
    auto ran = runner_.executeCleanupCommand({"route", "delete", server});
    if (!ran.error) {
      plog::debug(fmt::format("Removed server route: {}", server));
    } else if (!saysNotFound(ran)) {
      plog::debug(fmt::format("Warning: failed to remove server route {}: {}", server, *ran.error));
      if (!ran.output.empty()) plog::debug(fmt::format("Route delete output: {}", ran.output));
    }
  }

  // Wintun brings the adapter up itself; Windows needs a moment to register it.
  core::Status bringUp(const std::string& interfaceName) override {
    plog::debug("Waiting for Windows to register interface...");
    std::this_thread::sleep_for(options_.adapterRegistrationPause);
    auto ran = runner_.executeCommandDirect({"netsh", "interface", "show", "interface", "name=" + interfaceName});
    if (ran.error) {
      plog::warn("Interface verification failed - may affect connectivity",
                 {{"error", core::wrap(fmt::format("interface {} not found in system", interfaceName), *ran.error)}});
    } else {
      plog::info("Interface verified successfully");
    }
    return {};
  }

  core::Result<bool> interfaceReady(const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"netsh", "interface", "show", "interface", "name=" + interfaceName});
    if (ran.error) return core::fail(*ran.error);
    // Whole words: "Disconnected" must not read as "connected".
    std::string words = lowerCase(ran.output);
    std::ranges::replace_if(words, [](unsigned char c) { return !std::isalpha(c); }, ' ');
    auto all = splitFields(words);
    return std::ranges::find(all, "connected") != all.end() || std::ranges::find(all, "enabled") != all.end();
  }

  core::Status setAddress(const std::string& interfaceName, const std::string& address) override {
    Args args;
    if (address.find(':') == std::string::npos) {
      args = {"netsh", "interface", "ip", "set", "address", "name=" + interfaceName, "static",
              address.substr(0, address.find('/')), "255.255.255.255", "gateway=none", "store=active"};
    } else {
      args = {"netsh", "interface", "ipv6", "set", "address", "interface=" + interfaceName, address, "store=active"};
    }
    auto ran = runner_.runCommandWithRetry(args, true);
    if (ran.error) return core::failWrap("failed to set IP address", *ran.error);
    plog::debug(fmt::format("Configured IP address: {}", address));
    return {};
  }

  void setDNS(const std::string& interfaceName, const std::vector<std::string>& servers) override {
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::string& s = servers[i];
      std::string family = s.find(':') == std::string::npos ? "ip" : "ipv6";
      Args args = i == 0 ? Args{"netsh", "interface", family, "set", "dns", "name=" + interfaceName, "static", s}
                         : Args{"netsh", "interface", family, "add", "dns", "name=" + interfaceName, s,
                                "index=" + std::to_string(i + 1)};
      if (auto ran = runner_.runCommandWithRetry(args, true); ran.error) {
        plog::debug(fmt::format("Warning: Failed to set DNS {}: {}", s, *ran.error));
      } else {
        plog::debug(fmt::format("Configured DNS: {}", s));
      }
    }
  }

  core::Status addRoute(const std::string& interfaceName, const RouteEntry& route) override {
    auto ran = runner_.runCommandWithRetry({"netsh", "interface", route.isIPv6 ? "ipv6" : "ipv4", "add", "route",
                                            route.prefix, interfaceName, "metric=1", "store=active"},
                                           true);
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  void removeRoute(const std::string& interfaceName, const RouteEntry& route) override {
    auto ran = runner_.executeCleanupCommand(
        {"netsh", "interface", route.isIPv6 ? "ipv6" : "ipv4", "delete", "route", route.prefix, interfaceName});
    if (!ran.error) {
      plog::debug(fmt::format("Removed route: {}", route.prefix));
    } else if (!saysNotFound(ran)) {
      plog::debug(fmt::format("Warning: failed to remove route {}: {}", route.prefix, *ran.error));
      if (!ran.output.empty()) plog::debug(fmt::format("Route delete output: {}", ran.output));
    }
  }

  // Settings that end with the adapter or are taken back at clean-up: the adapter's MTU, metric
  // and forwarding, the firewall rule and the QoS policies. Machine-wide settings that nothing
  // would take back (global TCP options, registry values, other adapters' properties) are left alone.
  void applyTuning(const std::string& interfaceName) override {
    plog::info("Applying Windows network optimizations for the tunnel adapter");
    int applied = 0;
    auto runAll = [&](const std::vector<Args>& commands, const char* failure) {
      for (const auto& args : commands) {
        if (auto ran = runner_.executeCommandDirect(args); ran.error) {
          plog::debug(failure, {{"cmd", platform::joinArgs(args)}, {"error", *ran.error}});
        } else {
          ++applied;
          if (args[1] == "advfirewall") plog::info("TCP MSS clamping configured", {{"mss", 1380}});
        }
      }
    };
    runAll({{"netsh", "int", "ipv4", "set", "interface", interfaceName, "mtu=1420"},
            {"netsh", "int", "ipv4", "set", "interface", interfaceName, "metric=1"},
            {"netsh", "int", "ipv4", "set", "interface", interfaceName, "forwarding=enabled"}},
           "Interface optimization failed (non-critical)");
    runAll({{"netsh", "advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRules[0]},
            {"netsh", "advfirewall", "firewall", "add", "rule", std::string("name=") + kFirewallRules[0], "dir=out",
             "action=allow", "protocol=TCP", "interfacetype=any", "enable=yes"}},
           "MSS clamping setup failed (non-critical)");
    int before = applied;
    runAll({{"powershell", "-Command",
             fmt::format("New-NetQosPolicy -Name '{}' -AppPathNameMatchCondition 'wireguard' -NetworkProfile All "
                         "-IPProtocolMatchCondition UDP -DSCPAction 46 -ErrorAction SilentlyContinue",
                         kQoSPolicies[0])},
            {"powershell", "-Command",
             fmt::format("New-NetQosPolicy -Name '{}' -InterfaceAlias '{}' -NetworkProfile All "
                         "-IPProtocolMatchCondition UDP -DSCPAction 46 -ErrorAction SilentlyContinue",
                         kQoSPolicies[1], interfaceName)},
            {"powershell", "-Command",
             fmt::format("Set-NetQosPolicy -Name '{}' -ThrottleRateActionBitsPerSecond 0 -ErrorAction SilentlyContinue",
                         kQoSPolicies[0])}},
           "QoS policy creation skipped (may already exist)");
    if (applied > before) plog::info("QoS policies configured for low-latency traffic", {{"policies", applied - before}});
  }

  void removeTuning(const std::string&) override {
    for (const char* rule : kFirewallRules) {
      auto ran = runner_.executeCleanupCommand({"netsh", "advfirewall", "firewall", "delete", "rule", std::string("name=") + rule});
      plog::debug(ran.error ? "MSS clamping rule not found or already removed" : "MSS clamping rule removed", {{"rule", rule}});
    }
    for (const char* policy : kQoSPolicies) {
      auto ran = runner_.executeCleanupCommand(
          {"powershell", "-Command", fmt::format("Remove-NetQosPolicy -Name '{}' -Confirm:$false -ErrorAction SilentlyContinue", policy)});
      plog::debug(ran.error ? "QoS policy not found or already removed" : "QoS policy removed", {{"policy", policy}});
    }
  }

 private:
  static core::Status adminRequired() {
    return core::fail("administrator privileges required - please run as administrator");
  }

  void validateIPRangeConflicts(const std::string& ip) {
    auto ran = runner_.executeCommandDirect({"ipconfig", "/all"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check network ranges: {}", *ran.error));
      return;
    }
    for (const auto& raw : splitLines(ran.output)) {
      std::string line = trim(raw);
      std::string l = lowerCase(line);
      if (l.find("ipv4 address") == std::string::npos && l.find("ip address") == std::string::npos) continue;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string rest = line.substr(colon + 1);
      std::string local = trim(rest.substr(0, rest.find(':')));
      local = trim(local.substr(0, local.find('(')));
      if (isIPInSameSubnet(ip, local)) {
        plog::debug(fmt::format("Warning: VPN IP {} may conflict with local network {}", ip, local));
      }
    }
  }

  CommandRunner& runner_;
  const WindowsNetworkOptions options_;
};

}  // namespace

core::Result<std::string> parseRoutePrintGateway(const std::string& output) {
  for (const auto& line : splitLines(output)) {
    auto f = splitFields(line);
    if (f.size() >= 4 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0") return f[2];
  }
  return core::fail("no default route found");
}

bool isIPInSameSubnet(const std::string& a, const std::string& b) {
  auto octets = [](const std::string& s) {
    std::vector<std::string> parts;
    std::istringstream in(s);
    for (std::string p; std::getline(in, p, '.');) parts.push_back(p);
    return parts;
  };
  auto pa = octets(a), pb = octets(b);
  if (pa.size() < 3 || pb.size() < 3) return false;
  return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

std::unique_ptr<SystemNetwork> makeWindowsNetwork(CommandRunner& runner, WindowsNetworkOptions options) {
  return std::make_unique<WindowsNetwork>(runner, std::move(options));
}

}  // namespace veltrano::wireguard::process
