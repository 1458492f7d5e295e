#include "linux_network.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/process_log.h"
#include "platform/network_namespace.h"
#include "wireguard/process/endpoint.h"
#include "wireguard/process/text_lines.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;
using Args = std::vector<std::string>;

namespace {

// The non-empty lines of a tool's output.
std::vector<std::string> lines(const std::string& text) {
  auto all = splitLines(text);
  std::erase_if(all, [](const std::string& l) { return l.empty(); });
  return all;
}

// What `ip` and `nft` say when the thing to delete is not there.
bool saysNotThere(const CommandOutput& ran) {
  std::string text = lowerCase(ran.output + " " + (ran.error ? ran.error->text() : ""));
  for (const char* s : {"not found", "no such process", "no such file or directory", "cannot find device"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// The kernel routes of a tunnel route: a default route becomes two halves, so that it wins over
// the system's default route without replacing it.
std::vector<std::string> kernelPrefixes(const RouteEntry& route) {
  if (route.prefix == "0.0.0.0/0") return {"0.0.0.0/1", "128.0.0.0/1"};
  if (route.prefix == "::/0") return {"::/1", "8000::/1"};
  return {route.prefix};
}

std::string familyFlag(bool ipv6) { return ipv6 ? "-6" : "-4"; }

class LinuxNetwork : public SystemNetwork {
 public:
  explicit LinuxNetwork(CommandRunner& runner) : runner_(runner) {}

  core::Status validateAdministratorPrivileges() override {
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (!l.starts_with("CapEff:")) continue;
      uint64_t caps = std::stoull(l.substr(7), nullptr, 16);
      constexpr uint64_t kNetAdmin = uint64_t{1} << 12;
      if (caps & kNetAdmin) {
        plog::debug("Administrator privileges confirmed");
        return {};
      }
      return core::fail("administrator privileges required - please run as root or with CAP_NET_ADMIN");
    }
    return core::fail("cannot verify administrator privileges: no CapEff in /proc/self/status");
  }

  core::Status validateTunDriver() override {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return core::failf("TUN driver not available: /dev/net/tun: {}", core::errnoText(errno));
    ::close(fd);
    plog::debug("TUN driver found at: /dev/net/tun");
    return {};
  }

  core::Status validateNetworkStack() override {
    plog::debug("Validating network stack...");
    auto v4 = runner_.executeCommandDirect({"ip", "-4", "route", "show", "default"});
    auto v6 = runner_.executeCommandDirect({"ip", "-6", "route", "show", "default"});
    if (v4.error && v6.error) return core::failWrap("cannot access routing table", *v4.error);
    if (v4.output.find("default") == std::string::npos && v6.output.find("default") == std::string::npos) {
      return core::fail("no default gateway found - check network connection");
    }
    plog::debug("Network stack validated successfully");
    return {};
  }

  void validateNoConflictingVPNs(const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"ip", "-o", "link", "show", "up"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check existing interfaces: {}", *ran.error));
      return;
    }
    for (const auto& line : lines(lowerCase(ran.output))) {
      auto f = splitFields(line);
      if (f.size() < 2) continue;
      std::string name = f[1].substr(0, f[1].find_first_of(":@"));
      if (name == lowerCase(interfaceName)) continue;
      for (const char* word : {"wireguard", "wg", "vpn", "tun", "tap"}) {
        if (name.find(word) != std::string::npos) {
          plog::debug(fmt::format("Warning: Potential conflicting VPN interface detected: {}", name));
        }
      }
    }
  }

  void validateFirewallCompatibility() override {}

  void validateRoutingConflicts() override {
    auto ran = runner_.executeCommandDirect({"ip", "-4", "route", "show", "default"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check routing conflicts: {}", *ran.error));
      return;
    }
    if (lines(ran.output).size() > 1) plog::debug("Warning: Multiple default routes detected - may cause routing conflicts");
  }

  core::Status validateIPAddressConflicts(const std::string& ip, const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"ip", "-o", "addr", "show"});
    if (ran.error) {
      plog::debug(fmt::format("Warning: Cannot check IP conflicts: {}", *ran.error));
      return {};
    }
    // "3: eth0    inet 10.8.0.2/24 brd ..." : the address compared whole, never as a substring.
    for (const auto& line : lines(ran.output)) {
      auto f = splitFields(line);
      if (f.size() < 4) continue;
      if (f[3].substr(0, f[3].find('/')) == ip && f[1] != interfaceName) {
        return core::failf("IP address {} already in use on another interface", ip);
      }
    }
    return {};
  }

  core::Status ping(const std::string& host) override {
    auto ran = runner_.executeCommandDirect({"ping", "-c", "1", "-W", "3", host});
    if (ran.error) return core::failWrap("connectivity test failed", *ran.error);
    if (ran.output.find("bytes from") == std::string::npos) return core::failf("no response from {}", host);
    return {};
  }

  void removeLeftovers() override {
    for (bool ipv6 : {false, true}) {
      auto ran = runner_.executeCleanupCommand({"ip", familyFlag(ipv6), "route", "flush", "proto", kRouteProtocol});
      if (ran.error && !saysNotThere(ran)) plog::warn("Could not remove leftover routes", {{"error", *ran.error}});
    }
    removeTuning("");
  }

  core::Result<Gateway> getDefaultGateway(bool ipv6) override {
    auto ran = runner_.executeCommandDirect({"ip", familyFlag(ipv6), "route", "show", "default"});
    if (ran.error) return core::failWrap("failed to execute ip route show", *ran.error);
    for (const auto& line : lines(ran.output)) {
      auto f = splitFields(line);
      if (f.empty() || f[0] != "default") continue;
      Gateway gw;
      for (size_t i = 1; i + 1 < f.size(); ++i) {
        if (f[i] == "via") gw.address = f[i + 1];
        if (f[i] == "dev") gw.device = f[i + 1];
      }
      if (!gw.address.empty() || !gw.device.empty()) return gw;
    }
    return core::fail("no default route found");
  }

  core::Status addServerRoute(const std::string& server, const Gateway& gateway) override {
    bool ipv6 = isIPv6Literal(server);
    Args args = {"ip", familyFlag(ipv6), "route", "replace", server + (ipv6 ? "/128" : "/32")};
    if (!gateway.address.empty()) args.insert(args.end(), {"via", gateway.address});
    if (!gateway.device.empty()) args.insert(args.end(), {"dev", gateway.device});
    args.insert(args.end(), {"proto", kRouteProtocol});
    plog::debug(fmt::format("Executing server route command: {}", platform::joinArgs(args)));
    auto ran = runner_.runCommandWithRetry(args, true);
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  void removeServerRoute(const std::string& server) override {
    if (server.empty()) return;
    bool ipv6 = isIPv6Literal(server);
    auto ran = runner_.executeCleanupCommand(
        {"ip", familyFlag(ipv6), "route", "del", server + (ipv6 ? "/128" : "/32"), "proto", kRouteProtocol});
    if (!ran.error) {
      plog::debug(fmt::format("Removed server route: {}", server));
    } else if (!saysNotThere(ran)) {
      plog::debug(fmt::format("Warning: failed to remove server route {}: {}", server, *ran.error));
    }
  }

  core::Status bringUp(const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"ip", "link", "set", "dev", interfaceName, "up"});
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  core::Result<bool> interfaceReady(const std::string& interfaceName) override {
    auto ran = runner_.executeCommandDirect({"ip", "-o", "link", "show", "dev", interfaceName});
    if (ran.error) return core::fail(*ran.error);
    // "5: veltrano: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 ... state UNKNOWN ..."
    size_t open = ran.output.find('<'), close = ran.output.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    std::string flags = "," + ran.output.substr(open + 1, close - open - 1) + ",";
    bool up = flags.find(",UP,") != std::string::npos && flags.find(",LOWER_UP,") != std::string::npos;
    return up && ran.output.find("state DOWN") == std::string::npos;
  }

  core::Status setAddress(const std::string& interfaceName, const std::string& address) override {
    bool ipv6 = address.find(':') != std::string::npos;
    auto ran = runner_.runCommandWithRetry({"ip", familyFlag(ipv6), "addr", "replace", address, "dev", interfaceName}, true);
    if (ran.error) return core::failWrap("failed to set IP address", *ran.error);
    plog::debug(fmt::format("Configured IP address: {}", address));
    return {};
  }

  void setDNS(const std::string& interfaceName, const std::vector<std::string>& servers) override {
    // systemd-resolved keeps DNS per link of its own namespace only; elsewhere nothing is changed.
    if (!platform::inInitialNetworkNamespace()) {
      plog::warn("DNS servers not set: the tunnel is not in the system's network namespace");
      return;
    }
    Args args = {"resolvectl", "dns", interfaceName};
    args.insert(args.end(), servers.begin(), servers.end());
    auto ran = runner_.runCommandWithRetry(args, true);
    if (ran.error) {
      plog::warn("DNS servers not set: systemd-resolved did not take them", {{"error", *ran.error}});
      return;
    }
    if (auto domain = runner_.runCommandWithRetry({"resolvectl", "domain", interfaceName, "~."}, true); domain.error) {
      plog::warn("DNS routing domain not set", {{"error", *domain.error}});
    }
    for (const auto& s : servers) plog::debug(fmt::format("Configured DNS: {}", s));
  }

  core::Status addRoute(const std::string& interfaceName, const RouteEntry& route) override {
    for (const auto& prefix : kernelPrefixes(route)) {
      auto ran = runner_.runCommandWithRetry({"ip", familyFlag(route.isIPv6), "route", "replace", prefix, "dev",
                                              interfaceName, "metric", "1", "proto", kRouteProtocol},
                                             true);
      if (ran.error) return core::fail(*ran.error);
    }
    return {};
  }

  void removeRoute(const std::string& interfaceName, const RouteEntry& route) override {
    for (const auto& prefix : kernelPrefixes(route)) {
      auto ran = runner_.executeCleanupCommand(
          {"ip", familyFlag(route.isIPv6), "route", "del", prefix, "dev", interfaceName, "proto", kRouteProtocol});
      if (!ran.error) {
        plog::debug(fmt::format("Removed route: {}", prefix));
      } else if (!saysNotThere(ran)) {
        plog::debug(fmt::format("Warning: failed to remove route {}: {}", prefix, *ran.error));
      }
    }
  }

  // TCP segments leaving through the tunnel are clamped to its path MTU.
  void applyTuning(const std::string& interfaceName) override {
    removeTuning(interfaceName);
    std::vector<Args> commands = {{"nft", "add", "table", "inet", kNftTable}};
    for (const char* hook : {"output", "forward"}) {
      commands.push_back({"nft", "add", "chain", "inet", kNftTable, hook, "{", "type", "filter", "hook", hook,
                          "priority", "mangle", ";", "policy", "accept", ";", "}"});
      commands.push_back({"nft", "add", "rule", "inet", kNftTable, hook, "oifname", interfaceName, "tcp", "flags",
                          "syn", "tcp", "option", "maxseg", "size", "set", "rt", "mtu"});
    }
    for (const auto& args : commands) {
      if (auto ran = runner_.executeCommandDirect(args); ran.error) {
        plog::debug("MSS clamping setup failed (non-critical)", {{"cmd", platform::joinArgs(args)}, {"error", *ran.error}});
        return;
      }
    }
    plog::info("TCP MSS clamping configured", {{"interface", interfaceName}});
  }

  void removeTuning(const std::string&) override {
    auto ran = runner_.executeCleanupCommand({"nft", "delete", "table", "inet", kNftTable});
    if (ran.error && !saysNotThere(ran)) plog::debug("MSS clamping removal failed", {{"error", *ran.error}});
  }

 private:
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<SystemNetwork> makeLinuxNetwork(CommandRunner& runner) { return std::make_unique<LinuxNetwork>(runner); }

}  // namespace veltrano::wireguard::process
