/*
 * Carries out the Windows side of SystemNetwork by running system tools (net, netsh, route, ping,
 * ipconfig) through a CommandRunner and reading their text output. Checks that must pass return an
 * error Status, while the VPN, firewall, routing and address-range checks only log warnings.
 * WindowsNetworkOptions supplies the executable directory, the file test and the registration
 * pause. The class is reachable only through makeWindowsNetwork, and isIPInSameSubnet is the
 * shared helper the range check uses.
 */
#include "windows_network.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "core/process_log.h"
#include "core/text.h"
#include "wireguard/process/text_lines.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;
using Args = std::vector<std::string>;

namespace {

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
    // "net session" fails without administrator rights. An error whose text mentions "access"
    // reads as missing rights, and any other error as a failed check.
    if (ran.error) {
      if (core::lowerCase(ran.error->text()).find("access") != std::string::npos) return adminRequired();
      return core::failWrap("cannot verify administrator privileges", *ran.error);
    }
    if (core::lowerCase(ran.output).find("access is denied") != std::string::npos) return adminRequired();
    plog::debug("Administrator privileges confirmed");
    return {};
  }

  core::Status validateTunDriver() override {
    auto dir = options_.executableDir();
    if (!dir) return core::failWrap("cannot get executable path", dir.error());
    // Looks beside the executable, then in its build/bin, then in System32; the first one found
    // wins.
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
    // Only a failure to run counts; the output itself is not read.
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
    std::string own = core::lowerCase(interfaceName);
    for (const auto& line : splitLines(core::lowerCase(ran.output))) {
      // A line that contains several of these words is logged once per word. Lines naming the
      // tunnel's own interface are skipped.
      for (const char* word : {"wireguard", "wg", "vpn", "tun", "tap"}) {
        if (line.find(word) != std::string::npos && line.find("connected") != std::string::npos &&
            line.find(own) == std::string::npos) {
          plog::debug(fmt::format("Warning: Potential conflicting VPN interface detected: {}", core::trimSpace(line)));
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
    std::string out = core::lowerCase(ran.output);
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
    std::string own = core::lowerCase(interfaceName);
    for (size_t i = 0; i < all.size(); ++i) {
      if (!containsAddress(all[i], ip)) continue;
      // For each line holding the address, this looks at that line and up to 10 lines above it for
      // the nearest one mentioning "interface". If that header lacks the tunnel's name, the
      // address is in use elsewhere. If no header is found within range, nothing is reported.
      for (size_t back = 0; back <= 10 && back <= i; ++back) {
        std::string above = core::lowerCase(all[i - back]);
        if (above.find("interface") == std::string::npos) continue;
        if (above.find(own) == std::string::npos) return core::failf("IP address {} already in use on another interface", ip);
        break;
      }
    }
    // Only logs, so the result is success unless the loop above found a conflict.
    validateIPRangeConflicts(ip);
    return {};
  }

  core::Status ping(const std::string& host) override {
    // Sends one echo request and waits up to 3000 ms. The command running without error is not
    // enough; the output must contain "reply from".
    auto ran = runner_.executeCommandDirect({"ping", "-n", "1", "-w", "3000", host});
    if (ran.error) return core::failWrap("connectivity test failed", *ran.error);
    if (core::lowerCase(ran.output).find("reply from") == std::string::npos) return core::failf("no response from {}", host);
    return {};
  }

  // Wintun brings the adapter up itself; Windows needs a moment to register it.
  core::Status bringUp(const std::string& interfaceName) override {
    plog::debug("Waiting for Windows to register interface...");
    // Always returns success; a failed lookup after the pause only warns.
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
    std::string words = core::lowerCase(ran.output);
    // Non-letters become spaces, so "Connected" becomes the word "connected". "Disconnected" stays
    // one different word and does not match.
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
      std::string line = core::trimSpace(raw);
      std::string l = core::lowerCase(line);
      if (l.find("ipv4 address") == std::string::npos && l.find("ip address") == std::string::npos) continue;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string rest = line.substr(colon + 1);
      std::string local = core::trimSpace(rest.substr(0, rest.find(':')));
      local = core::trimSpace(local.substr(0, local.find('(')));
      if (isIPInSameSubnet(ip, local)) {
        plog::debug(fmt::format("Warning: VPN IP {} may conflict with local network {}", ip, local));
      }
    }
  }

  // A reference, so the runner must outlive this object.
  CommandRunner& runner_;
  const WindowsNetworkOptions options_;
};

}  // namespace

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

// The only way to construct WindowsNetwork, which is hidden in the unnamed namespace.
std::unique_ptr<SystemNetwork> makeWindowsNetwork(CommandRunner& runner, WindowsNetworkOptions options) {
  return std::make_unique<WindowsNetwork>(runner, std::move(options));
}

}  // namespace veltrano::wireguard::process
