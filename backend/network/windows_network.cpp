// Windows: route for the server's host route and the default gateway, netsh for the adapter's
// DNS servers and routes, netsh and powershell for the tuning. IPv6 that the tunnel does not
// carry is held back by the routes the tunnel leads into the adapter. The connected guard is made
// of Windows Filtering Platform filters (wfp_guard.h): netsh's firewall rules cannot stand in for
// them, their blocks beat every allow.
//
// The host route follows the default route: after a change of network its gateway is gone, and
// the tunnel's own packets would take the tunnel's routes, into the tunnel itself.
#include <mutex>
#include <optional>
#include <sstream>

#include "core/process_log.h"
#include "network/system_network.h"
#include "network/wfp_guard.h"

namespace veltrano::network {

namespace plog = core::plog;

namespace {

constexpr const char* kFirewallRules[] = {"VeltranoVPN_MSS_Clamping_IPv4", "VeltranoVPN_MSS_Clamping_IPv6"};
constexpr const char* kQoSPolicies[] = {"VeltranoVPN_Gaming_Priority", "VeltranoVPN_RealTime_UDP"};

class WindowsNetwork final : public SystemNetwork {
 public:
  WindowsNetwork(Commands commands, WatchRouteChanges watchRouteChanges, std::shared_ptr<platform::wfp::Engine> wfp)
      : commands_(std::move(commands)), watchRouteChanges_(std::move(watchRouteChanges)), wfp_(std::move(wfp)) {}
  ~WindowsNetwork() override { stopFollowing(); }

  // Windows routes of ours carry no mark, and a host route added without the persistent option
  // ends with the session; only the guard's filters are persistent.
  void removeLeftovers() override { removeGuard(); }

  core::Result<Gateway> getDefaultGateway(bool) override {
    auto ran = commands_.read({"route", "print", "0.0.0.0"});
    if (ran.error) return core::failWrap("failed to execute route print", *ran.error);
    auto gateway = parseRoutePrintGateway(ran.output);
    if (!gateway) return std::unexpected(gateway.error());
    plog::debug(fmt::format("Default gateway: {}, interface index: {}", *gateway, 1));
    return Gateway{*gateway, ""};
  }

  core::Status addServerRoute(const std::string& server, const Gateway& gateway) override {
    std::lock_guard lock(pinMu_);
    if (auto added = pinServerRoute(server, gateway.address); !added) return added;
    pinned_ = Pin{server, gateway.address};
    if (watch_) return {};
    auto watch = watchRouteChanges_([this] { followDefaultRoute(); });
    if (!watch) {
      plog::warn("Default route changes are not followed: the server route stays on the gateway of now",
                 {{"error", watch.error()}});
      return {};
    }
    watch_ = std::move(*watch);
    return {};
  }

  void removeServerRoute(const std::string& server) override {
    if (server.empty()) return;
    stopFollowing();
    deleteServerRoute(server);
  }

  // A server that cannot be set is logged and the next one tried.
  core::Status setDNS(const std::string& device, const std::vector<std::string>& servers) override {
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::string& s = servers[i];
      std::string family = s.find(':') == std::string::npos ? "ip" : "ipv6";
      Args args = i == 0 ? Args{"netsh", "interface", family, "set", "dns", "name=" + device, "static", s}
                         : Args{"netsh", "interface", family, "add", "dns", "name=" + device, s,
                                "index=" + std::to_string(i + 1)};
      if (auto ran = commands_.change(args); ran.error) {
        plog::debug(fmt::format("Warning: Failed to set DNS {}: {}", s, *ran.error));
      } else {
        plog::debug(fmt::format("Configured DNS: {}", s));
      }
    }
    return {};
  }

  // The servers belong to the adapter and go with it.
  void revertDNS(const std::string&) override {}

  core::Status addRoute(const std::string& device, const RouteEntry& route) override {
    auto ran = commands_.change(
        {"netsh", "interface", route.isIPv6 ? "ipv6" : "ipv4", "add", "route", route.prefix, device, "metric=1", "store=active"});
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  void removeRoute(const std::string& device, const RouteEntry& route) override {
    auto ran = commands_.cleanup({"netsh", "interface", route.isIPv6 ? "ipv6" : "ipv4", "delete", "route", route.prefix, device});
    if (!ran.error) {
      plog::debug(fmt::format("Removed route: {}", route.prefix));
    } else if (!saysNotThere(ran)) {
      plog::debug(fmt::format("Warning: failed to remove route {}: {}", route.prefix, *ran.error));
      if (!ran.output.empty()) plog::debug(fmt::format("Route delete output: {}", ran.output));
    }
  }

  // A tunnel device the system does not know gets no DNS permit: DNS then passes nowhere.
  core::Status addGuard(const GuardSpec& guard) override {
    auto luid = wfp_->interfaceLuid(guard.device);
    if (!luid) plog::error("Connected guard: tunnel device not found, DNS is blocked everywhere", {{"error", luid.error()}});
    auto done = platform::wfp::replaceFilters(*wfp_, kGuardSublayer,
                                              guardFilters(guard, luid ? std::optional(*luid) : std::nullopt));
    if (!done) return core::failWrap("failed to add the connected guard", done.error());
    return {};
  }
  void removeGuard() override {
    if (auto done = platform::wfp::removeSublayer(*wfp_, kGuardSublayer.key); !done) {
      plog::error("Connected guard not removed", {{"error", done.error()}});
    }
  }

  // Settings that end with the adapter or are taken back at clean-up: the adapter's MTU, metric
  // and forwarding, the firewall rule and the QoS policies. Machine-wide settings that nothing
  // would take back (global TCP options, registry values, other adapters' properties) are left alone.
  void applyTuning(const std::string& device) override {
    plog::info("Applying Windows network optimizations for the tunnel adapter");
    int applied = 0;
    auto runAll = [&](const std::vector<Args>& commands, const char* failure) {
      for (const auto& args : commands) {
        if (auto ran = commands_.read(args); ran.error) {
          plog::debug(failure, {{"cmd", platform::joinArgs(args)}, {"error", *ran.error}});
        } else {
          ++applied;
          if (args[1] == "advfirewall") plog::info("TCP MSS clamping configured", {{"mss", 1380}});
        }
      }
    };
    runAll({{"netsh", "int", "ipv4", "set", "interface", device, "mtu=1420"},
            {"netsh", "int", "ipv4", "set", "interface", device, "metric=1"},
            {"netsh", "int", "ipv4", "set", "interface", device, "forwarding=enabled"}},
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
                         kQoSPolicies[1], device)},
            {"powershell", "-Command",
             fmt::format("Set-NetQosPolicy -Name '{}' -ThrottleRateActionBitsPerSecond 0 -ErrorAction SilentlyContinue",
                         kQoSPolicies[0])}},
           "QoS policy creation skipped (may already exist)");
    if (applied > before) plog::info("QoS policies configured for low-latency traffic", {{"policies", applied - before}});
  }

  void removeTuning() override {
    for (const char* rule : kFirewallRules) {
      auto ran = commands_.cleanup({"netsh", "advfirewall", "firewall", "delete", "rule", std::string("name=") + rule});
      plog::debug(ran.error ? "MSS clamping rule not found or already removed" : "MSS clamping rule removed", {{"rule", rule}});
    }
    for (const char* policy : kQoSPolicies) {
      auto ran = commands_.cleanup(
          {"powershell", "-Command", fmt::format("Remove-NetQosPolicy -Name '{}' -Confirm:$false -ErrorAction SilentlyContinue", policy)});
      plog::debug(ran.error ? "QoS policy not found or already removed" : "QoS policy removed", {{"policy", policy}});
    }
  }

 private:
  struct Pin {
    std::string server;
    std::string gateway;  // empty after a failed move: the next notice tries again
  };

  core::Status pinServerRoute(const std::string& server, const std::string& gateway) {
    Args args = {"route", "add", server, "mask", "255.255.255.255", gateway, "metric", "1"};
    plog::debug(fmt::format("Executing server route command: {}", platform::joinArgs(args)));
    auto ran = commands_.change(args);
    if (ran.error) return core::fail(*ran.error);
    return {};
  }

  void deleteServerRoute(const std::string& server) {
    auto ran = commands_.cleanup({"route", "delete", server});
    if (!ran.error) {
      plog::debug(fmt::format("Removed server route: {}", server));
    } else if (!saysNotThere(ran)) {
      plog::debug(fmt::format("Warning: failed to remove server route {}: {}", server, *ran.error));
      if (!ran.output.empty()) plog::debug(fmt::format("Route delete output: {}", ran.output));
    }
  }

  // A default route changed: the host route moves to the gateway of the default route now. With
  // no default route there is nowhere to move it; the next notice will find one.
  void followDefaultRoute() {
    std::lock_guard lock(pinMu_);
    if (!pinned_) return;
    auto gateway = getDefaultGateway(false);
    if (!gateway) {
      plog::info("No default route: the server route waits for the next one", {{"error", gateway.error()}});
      return;
    }
    if (gateway->address == pinned_->gateway) return;
    deleteServerRoute(pinned_->server);
    if (auto moved = pinServerRoute(pinned_->server, gateway->address); !moved) {
      plog::warn("Server route not moved to the new default gateway",
                 {{"gateway", gateway->address}, {"error", moved.error()}});
      pinned_->gateway.clear();
      return;
    }
    plog::info("Server route moved to the new default gateway", {{"gateway", gateway->address}});
    pinned_->gateway = gateway->address;
  }

  // Ends the notices; the watch goes outside the lock, as a notice under way takes it.
  void stopFollowing() {
    std::unique_ptr<RouteChangeWatch> watch;
    {
      std::lock_guard lock(pinMu_);
      watch = std::move(watch_);
      pinned_.reset();
    }
    watch.reset();
  }

  const Commands commands_;
  const WatchRouteChanges watchRouteChanges_;
  const std::shared_ptr<platform::wfp::Engine> wfp_;
  std::mutex pinMu_;
  std::optional<Pin> pinned_;
  std::unique_ptr<RouteChangeWatch> watch_;
};

}  // namespace

core::Result<std::string> parseRoutePrintGateway(const std::string& output) {
  std::istringstream lines(output);
  std::optional<std::string> gateway;
  long bestMetric = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string destination, mask, through, adapter;
    long metric = 0;
    if (!(fields >> destination >> mask >> through >> adapter >> metric)) continue;
    if (destination != "0.0.0.0" || mask != "0.0.0.0" || (gateway && metric >= bestMetric)) continue;
    gateway = through;
    bestMetric = metric;
  }
  if (!gateway) return core::fail("no default route found");
  return *gateway;
}

std::unique_ptr<SystemNetwork> windowsNetwork(Commands commands, WatchRouteChanges watchRouteChanges,
                                              std::shared_ptr<platform::wfp::Engine> wfp) {
  return std::make_unique<WindowsNetwork>(std::move(commands), std::move(watchRouteChanges), std::move(wfp));
}

}  // namespace veltrano::network
