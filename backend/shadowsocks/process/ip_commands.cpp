// Linux: ip for address, link and routes (a default route as two halves that win over the
// existing default), resolvectl for DNS on the device's link when systemd-resolved runs.
#include <arpa/inet.h>

#include <bit>
#include <filesystem>
#include <sstream>

#include "logger/logger.h"
#include "platform/command_executor.h"
#include "platform/network_namespace.h"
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
  explicit IpCommands(std::shared_ptr<platform::CommandExecutor> executor) : NetworkCommands(std::move(executor)) {}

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
    if (!platform::inInitialNetworkNamespace()) {
      return core::fail("the tunnel is not in the system's network namespace; DNS left unchanged");
    }
    if (!std::filesystem::exists("/run/systemd/resolve")) {
      return core::fail("systemd-resolved is not running; DNS left unchanged");
    }
    std::vector<std::string> args = {"resolvectl", "dns", net.tunDevice};
    args.insert(args.end(), net.dnsServers.begin(), net.dnsServers.end());
    auto out = run(args);
    if (out.error) return core::failf("failed to set DNS: {}, output: {}", out.error->text(), out.output);
    undo([this, device = net.tunDevice] { return runStatus({"resolvectl", "revert", device}); });
    auto domain = run({"resolvectl", "domain", net.tunDevice, "~."});
    if (domain.error) {
      return core::failf("failed to route DNS queries: {}, output: {}", domain.error->text(), domain.output);
    }
    return {};
  }

  core::Status addRoutes(const TunnelNetwork& net, const RegisterUndo& undo) override {
    if (!net.serverHostRoute.empty()) {
      if (auto status = addServerRoute(net.serverHostRoute, undo); !status) return status;
    }
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      auto out = run({"ip", "route", "replace", half, "dev", net.tunDevice, "metric", "1"});
      if (out.error) return core::failf("failed to add default route: {}, output: {}", out.error->text(), out.output);
      undo([this, half = std::string(half), device = net.tunDevice] {
        auto removed = run({"ip", "route", "del", half, "dev", device});
        if (removed.error) logger::VpnWarn("Failed to remove route: {}, output: {}", removed.error->text(), removed.output);
        return core::Status{};
      });
    }
    // tun2socks carries IPv4 only. The IPv6 default halves lead into the device as well, where
    // IPv6 is dropped, so no IPv6 traffic leaves beside the tunnel; a system without IPv6 has
    // nothing to hold back, so a refusal is only logged.
    for (const char* half : {"::/1", "8000::/1"}) {
      auto out = run({"ip", "-6", "route", "replace", half, "dev", net.tunDevice, "metric", "1"});
      if (out.error) {
        logger::VpnWarn("IPv6 traffic not held back: {}, output: {}", out.error->text(), out.output);
        break;
      }
      undo([this, half = std::string(half), device = net.tunDevice] {
        auto removed = run({"ip", "-6", "route", "del", half, "dev", device});
        if (removed.error) logger::VpnWarn("Failed to remove route: {}, output: {}", removed.error->text(), removed.output);
        return core::Status{};
      });
    }
    return {};
  }

 private:
  // "default via GW dev IF ..." of `ip -4 route show default`.
  core::Status addServerRoute(const std::string& server, const RegisterUndo& undo) {
    auto table = run({"ip", "-4", "route", "show", "default"});
    if (table.error) return core::failf("failed to read the default gateway: {}", table.error->text());
    std::istringstream fields(table.output);
    std::string word, gateway, device;
    while (fields >> word) {
      if (word == "via") fields >> gateway;
      if (word == "dev") fields >> device;
      if (!gateway.empty() && !device.empty()) break;
    }
    if (gateway.empty() || device.empty()) return core::fail("failed to read the default gateway: no default route");
    const std::vector<std::string> route = {server + "/32", "via", gateway, "dev", device};
    std::vector<std::string> add = {"ip", "route", "replace"};
    add.insert(add.end(), route.begin(), route.end());
    auto added = run(add);
    if (added.error) return core::failf("failed to add server route: {}, output: {}", added.error->text(), added.output);
    undo([this, route] {
      std::vector<std::string> del = {"ip", "route", "del"};
      del.insert(del.end(), route.begin(), route.end());
      return runStatus(del);
    });
    return {};
  }
};

}  // namespace

std::unique_ptr<NetworkCommands> linuxNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor) {
  return std::make_unique<IpCommands>(std::move(executor));
}

}  // namespace veltrano::shadowsocks::process
