/*
 * Implements SystemNetwork for Linux: privileges come from the effective capability mask in
 * /proc/self/status, the TUN driver from opening /dev/net/tun, and every other check and change
 * from ip and ping commands run through the shared CommandRunner and parsed line by line. The
 * conflict and routing checks only log warnings, and the address conflict check passes when ip
 * cannot be run.
 */
#include "linux_network.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/process_log.h"
#include "core/text.h"
#include "wireguard/process/text_lines.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;
using Args = std::vector<std::string>;

namespace {

// The non-empty lines of a tool's output.
std::vector<std::string> lines(const std::string& text) {
  auto all = splitLines(text);
  // Empty lines are dropped so they never count, for instance as an extra default route.
  std::erase_if(all, [](const std::string& l) { return l.empty(); });
  return all;
}

std::string familyFlag(bool ipv6) { return ipv6 ? "-6" : "-4"; }

class LinuxNetwork : public SystemNetwork {
 public:
  explicit LinuxNetwork(CommandRunner& runner) : runner_(runner) {}

  core::Status validateAdministratorPrivileges() override {
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (!l.starts_with("CapEff:")) continue;
      // The mask after "CapEff:" is hexadecimal and bit 12 is CAP_NET_ADMIN; only the first CapEff
      // line is read, since both outcomes return.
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
    // Either family's routing table is enough, so only when both commands fail is it an error,
    // reported with the IPv4 failure.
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
    // The output and the tunnel's own name are both lower-cased, so the tunnel never flags itself
    // and the words match in any case.
    for (const auto& line : lines(core::lowerCase(ran.output))) {
      auto f = splitFields(line);
      if (f.size() < 2) continue;
      // In "3: wg0: <...>" the second field is "wg0:", and a name like "veth0@if2:" is cut at '@',
      // giving "veth0".
      std::string name = f[1].substr(0, f[1].find_first_of(":@"));
      if (name == core::lowerCase(interfaceName)) continue;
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
    // More than one non-empty line means more than one IPv4 default route.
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
    // Sends one echo request and waits up to 3 seconds; a run that succeeds but has no "bytes
    // from" in its output still fails.
    auto ran = runner_.executeCommandDirect({"ping", "-c", "1", "-W", "3", host});
    if (ran.error) return core::failWrap("connectivity test failed", *ran.error);
    if (ran.output.find("bytes from") == std::string::npos) return core::failf("no response from {}", host);
    return {};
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
    // Commas at both ends let ",UP," match the UP flag alone, never the end of LOWER_UP.
    std::string flags = "," + ran.output.substr(open + 1, close - open - 1) + ",";
    bool up = flags.find(",UP,") != std::string::npos && flags.find(",LOWER_UP,") != std::string::npos;
    // Both flags and no "state DOWN" mean ready; output without a flag list counts as not ready
    // rather than as an error.
    return up && ran.output.find("state DOWN") == std::string::npos;
  }

  core::Status setAddress(const std::string& interfaceName, const std::string& address) override {
    // A colon in the address picks ip -6, anything else ip -4; replace sets the address whether or
    // not the interface already has it.
    bool ipv6 = address.find(':') != std::string::npos;
    auto ran = runner_.runCommandWithRetry({"ip", familyFlag(ipv6), "addr", "replace", address, "dev", interfaceName}, true);
    if (ran.error) return core::failWrap("failed to set IP address", *ran.error);
    plog::debug(fmt::format("Configured IP address: {}", address));
    return {};
  }

 private:
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<SystemNetwork> makeLinuxNetwork(CommandRunner& runner) { return std::make_unique<LinuxNetwork>(runner); }

}  // namespace veltrano::wireguard::process
