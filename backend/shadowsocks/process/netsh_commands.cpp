// Windows: netsh for address, DNS and the default route; the server's host route through
// network::SystemNetwork, which moves it with the default route.
#include "logger/logger.h"
#include "shadowsocks/process/network_commands.h"

namespace veltrano::shadowsocks::process {
namespace {

// Windows command set: netsh sets the address, DNS and default route, while the server's host
// route and the gateway lookup go through network_, which wraps the same executor.
class NetshCommands final : public NetworkCommands {
 public:
  // The base class and network_ share one executor, so a fake executor records the netsh commands
  // and the route commands in a single list.
  NetshCommands(std::shared_ptr<platform::CommandExecutor> executor, network::WatchRouteChanges watchRouteChanges,
                std::shared_ptr<platform::wfp::Engine> wfp)
      : NetworkCommands(executor),
        network_(network::windowsNetwork(network::commandsOf(executor), std::move(watchRouteChanges), std::move(wfp))) {}

  core::Status setIPAddress(const TunnelNetwork& net, const RegisterUndo& undo) override {
    auto out = run({"netsh", "interface", "ipv4", "set", "address", "name=" + net.tunDevice, "source=static",
                    "addr=" + net.tunIP, "mask=" + net.tunMask, "gateway=none", "store=active"});
    if (out.error) return core::failf("netsh command failed: {}, output: {}", out.error->text(), out.output);
    // The undo step runs nothing and reports success, so the address set here stays on the device
    // after undo.
    undo([] { return core::Status{}; });
    return {};
  }

  core::Status setDNS(const TunnelNetwork& net, const RegisterUndo& undo) override {
    // With no servers, no command runs and no undo step is registered, not even the DNS flush.
    if (net.dnsServers.empty()) return {};
    auto primary = run({"netsh", "interface", "ip", "set", "dns", "name=" + net.tunDevice, "static",
                        net.dnsServers.front()});
    // A failed primary server stops here, before any further server is added and before the undo
    // step is registered.
    if (primary.error) {
      return core::failf("failed to set primary DNS: {}, output: {}", primary.error->text(), primary.output);
    }
    // Each further server is appended with index k+1, so the second server (k=1) gets index=2. A
    // failure is only logged and the loop goes on, so setDNS still succeeds.
    for (std::size_t k = 1; k < net.dnsServers.size(); ++k) {
      auto added = run({"netsh", "interface", "ip", "add", "dns", "name=" + net.tunDevice, net.dnsServers[k],
                        "index=" + std::to_string(k + 1)});
      if (added.error) {
        logger::VpnWarn("Failed to add DNS server {}: {}, output: {}", net.dnsServers[k], added.error->text(),
                        added.output);
      }
    }
    // The result of this flush is ignored. The undo step flushes again and does report a failure.
    run({"ipconfig", "/flushdns"});
    undo([this] { return runStatus({"ipconfig", "/flushdns"}); });
    return {};
  }

  core::Status addRoutes(const TunnelNetwork& net, const RegisterUndo& undo) override {
    // The server route is added before the default route, and its undo step is registered first.
    // If it fails, the function returns before the default route is touched.
    if (!net.serverHostRoute.empty()) {
      if (auto status = addServerRoute(net.serverHostRoute, undo); !status) return status;
    }
    auto out = run({"netsh", "interface", "ipv4", "add", "route", "0.0.0.0/0", net.tunDevice, net.tunIP, "metric=1",
                    "store=active"});
    if (out.error) return core::failf("failed to add default route: {}, output: {}", out.error->text(), out.output);
    undo([this, device = net.tunDevice] {
      // A failed removal is only logged. The step still returns success, so the rest of the undo
      // goes on.
      auto removed = run({"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/0", device, "store=active"});
      if (removed.error) logger::VpnWarn("Failed to remove route: {}, output: {}", removed.error->text(), removed.output);
      return core::Status{};
    });
    return {};
  }

 private:
  core::Status addServerRoute(const std::string& server, const RegisterUndo& undo) {
    // The gateway is read at call time. If the read fails, nothing is added and nothing is
    // registered.
    auto gateway = network_->getDefaultGateway(false);
    if (!gateway) return core::failWrap("failed to read the default gateway", gateway.error());
    if (auto added = network_->addServerRoute(server, *gateway); !added) {
      return core::failWrap("failed to add server route", added.error());
    }
    // The server string is captured by value, but network_ is reached through this, so this object
    // must outlive the undo step.
    undo([this, server] {
      network_->removeServerRoute(server);
      return core::Status{};
    });
    return {};
  }

  // The server's host route and the default gateway: what both protocols share.
  const std::unique_ptr<network::SystemNetwork> network_;
};

}  // namespace

std::unique_ptr<NetworkCommands> windowsNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor,
                                                        network::WatchRouteChanges watchRouteChanges,
                                                        std::shared_ptr<platform::wfp::Engine> wfp) {
  return std::make_unique<NetshCommands>(std::move(executor), std::move(watchRouteChanges), std::move(wfp));
}

}  // namespace veltrano::shadowsocks::process
