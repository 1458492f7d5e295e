// Linux: ip for the device's address and link; routes, DNS and the connected guard through
// network::SystemNetwork. tun2socks carries IPv4 only: the IPv6 default halves lead into the
// device as well and the guard rejects IPv6 there, so IPv6 neither leaves beside the tunnel nor
// hangs in it. tun2socks marks its sockets, and the routing rules keep marked traffic outside the
// tunnel's table: no host route pins the server to the gateway of the moment.
#include <arpa/inet.h>

#include <bit>

#include "logger/logger.h"
#include "network/system_network.h"
#include "shadowsocks/process/network_commands.h"

namespace veltrano::shadowsocks::process {
namespace {

core::Result<int> prefixLength(const std::string& mask) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, mask.c_str(), &parsed) != 1) return core::failf("invalid network mask: {}", mask);
  const std::uint32_t bits = ntohl(parsed.s_addr);
  const int length = std::popcount(bits);
  if (bits != (length == 0 ? 0u : ~0u << (32 - length))) return core::failf("invalid network mask: {}", mask);
  return length;
}

class IpCommands final : public NetworkCommands {
 public:
  IpCommands(std::shared_ptr<platform::CommandExecutor> executor, network::LinuxNetworkOptions options)
      : NetworkCommands(executor), network_(network::linuxNetwork(network::commandsOf(executor), std::move(options))) {}

  core::Status setIPAddress(const TunnelNetwork& net, const RegisterUndo& undo) override {
    auto prefix = prefixLength(net.tunMask);
    if (!prefix) return std::unexpected(prefix.error());
    for (const auto& args : {std::vector<std::string>{"ip", "addr", "replace", fmt::format("{}/{}", net.tunIP, *prefix),
                                                      "dev", net.tunDevice},
                             std::vector<std::string>{"ip", "link", "set", "dev", net.tunDevice, "up", "mtu",
                                                      std::to_string(net.mtu)}}) {
      auto out = run(args);
      if (out.error) return core::failf("ip command failed: {}, output: {}", out.error->text(), out.output);
    }
    // The address goes away with the device.
    undo([] { return core::Status{}; });
    return {};
  }

  core::Status setDNS(const TunnelNetwork& net, const RegisterUndo& undo) override {
    if (net.dnsServers.empty()) return {};
    if (auto set = network_->setDNS(net.tunDevice, net.dnsServers); !set) return set;
    undo([this, device = net.tunDevice] {
      network_->revertDNS(device);
      return core::Status{};
    });
    return {};
  }

  // The guard comes first, so that it goes last: no moment without it while routes lead into the tunnel.
  core::Status addRoutes(const TunnelNetwork& net, const RegisterUndo& undo) override {
    if (auto status = network_->addGuard({net.tunDevice, net.server, net.dnsServers, true}); !status) {
      return core::failWrap("failed to guard the connection", status.error());
    }
    undo([this] {
      network_->removeGuard();
      return core::Status{};
    });
    if (auto status = addTunnelRules(net.server, undo); !status) return status;
    if (auto status = addRoute(net.tunDevice, "0.0.0.0/0", undo); !status) return core::failWrap("failed to add default route", status.error());
    if (auto status = addRoute(net.tunDevice, "::/0", undo); !status) {
      // A system without IPv6 has nothing to hold back.
      logger::VpnWarn("IPv6 traffic not held back: {}", status.error().text());
    }
    return {};
  }

 private:
  core::Status addRoute(const std::string& device, const std::string& prefix, const RegisterUndo& undo) {
    auto route = network::routeEntry(prefix);
    if (auto status = network_->addRoute(device, route); !status) return status;
    undo([this, device, route] {
      network_->removeRoute(device, route);
      return core::Status{};
    });
    return {};
  }

  core::Status addTunnelRules(const std::string& server, const RegisterUndo& undo) {
    if (server.empty()) return core::fail("no server address to keep outside the tunnel");
    if (auto added = network_->addServerRoute(server, {}); !added) return core::failWrap("failed to add the routing rules", added.error());
    undo([this, server] {
      network_->removeServerRoute(server);
      return core::Status{};
    });
    return {};
  }

  std::unique_ptr<network::SystemNetwork> network_;
};

}  // namespace

std::unique_ptr<NetworkCommands> linuxNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor,
                                                      network::LinuxNetworkOptions options) {
  return std::make_unique<IpCommands>(std::move(executor), std::move(options));
}

}  // namespace veltrano::shadowsocks::process
