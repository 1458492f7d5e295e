// Windows: netsh for address, DNS and the default route; route for the server's host route.
#include <sstream>

#include "logger/logger.h"
#include "shadowsocks/process/network_commands.h"

namespace veltrano::shadowsocks::process {
namespace {

class NetshCommands final : public NetworkCommands {
 public:
  explicit NetshCommands(std::shared_ptr<platform::CommandExecutor> executor) : NetworkCommands(std::move(executor)) {}

  core::Status setIPAddress(const TunnelNetwork& net, const RegisterUndo& undo) override {
    auto out = run({"netsh", "interface", "ipv4", "set", "address", "name=" + net.tunDevice, "source=static",
                    "addr=" + net.tunIP, "mask=" + net.tunMask, "gateway=none", "store=active"});
    if (out.error) return core::failf("netsh command failed: {}, output: {}", out.error->text(), out.output);
    undo([] { return core::Status{}; });
    return {};
  }

  core::Status setDNS(const TunnelNetwork& net, const RegisterUndo& undo) override {
    if (net.dnsServers.empty()) return {};
    auto primary = run({"netsh", "interface", "ip", "set", "dns", "name=" + net.tunDevice, "static",
                        net.dnsServers.front()});
    if (primary.error) {
      return core::failf("failed to set primary DNS: {}, output: {}", primary.error->text(), primary.output);
    }
    for (std::size_t k = 1; k < net.dnsServers.size(); ++k) {
      auto added = run({"netsh", "interface", "ip", "add", "dns", "name=" + net.tunDevice, net.dnsServers[k],
                        "index=" + std::to_string(k + 1)});
      if (added.error) {
        logger::VpnWarn("Failed to add DNS server {}: {}, output: {}", net.dnsServers[k], added.error->text(),
                        added.output);
      }
    }
    run({"ipconfig", "/flushdns"});
    undo([this] { return runStatus({"ipconfig", "/flushdns"}); });
    return {};
  }

  core::Status addRoutes(const TunnelNetwork& net, const RegisterUndo& undo) override {
    if (!net.serverHostRoute.empty()) {
      if (auto status = addServerRoute(net.serverHostRoute, undo); !status) return status;
    }
    auto out = run({"netsh", "interface", "ipv4", "add", "route", "0.0.0.0/0", net.tunDevice, net.tunIP, "metric=1",
                    "store=active"});
    if (out.error) return core::failf("failed to add default route: {}, output: {}", out.error->text(), out.output);
    undo([this, device = net.tunDevice] {
      auto removed = run({"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/0", device, "store=active"});
      if (removed.error) logger::VpnWarn("Failed to remove route: {}, output: {}", removed.error->text(), removed.output);
      return core::Status{};
    });
    return {};
  }

 private:
  // The gateway of the lowest-metric 0.0.0.0 row of "route print 0.0.0.0".
  core::Status addServerRoute(const std::string& server, const RegisterUndo& undo) {
    auto table = run({"route", "print", "0.0.0.0"});
    if (table.error) return core::failf("failed to read the default gateway: {}", table.error->text());
    std::istringstream lines(table.output);
    std::string line, gateway;
    long bestMetric = -1;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string destination, mask, gw, iface;
      long metric = 0;
      if (!(fields >> destination >> mask >> gw >> iface >> metric)) continue;
      if (destination != "0.0.0.0" || mask != "0.0.0.0" || gw == "On-link") continue;
      if (bestMetric < 0 || metric < bestMetric) {
        bestMetric = metric;
        gateway = gw;
      }
    }
    if (gateway.empty()) return core::fail("failed to read the default gateway: no default route");
    auto added = run({"route", "add", server, "mask", "255.255.255.255", gateway});
    if (added.error) {
      return core::failf("failed to add server route: {}, output: {}", added.error->text(), added.output);
    }
    undo([this, server] { return runStatus({"route", "delete", server}); });
    return {};
  }
};

}  // namespace

std::unique_ptr<NetworkCommands> windowsNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor) {
  return std::make_unique<NetshCommands>(std::move(executor));
}

}  // namespace veltrano::shadowsocks::process
