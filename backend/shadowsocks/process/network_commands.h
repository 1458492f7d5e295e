#pragma once
// The system changes of a Shadowsocks tunnel, made with command-line tools through a
// CommandExecutor: the device's address, its DNS servers and the routes into it. Every change
// that succeeds registers its undo step. Windows uses netsh and ipconfig; Linux ip for the
// device and network::SystemNetwork for routes, DNS and the connected guard.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "network/system_network.h"
#include "platform/command_executor.h"

namespace veltrano::shadowsocks::process {

using UndoStep = std::function<core::Status()>;
using RegisterUndo = std::function<void(UndoStep)>;

struct TunnelNetwork {
  std::string tunDevice;
  std::string tunIP;
  std::string tunMask;
  std::vector<std::string> dnsServers;
  int mtu = 1500;
  // Windows, when the proxy traffic cannot be bound to a physical interface: the server's IPv4
  // address, which then gets a host route through the default gateway, moved with it. Empty otherwise.
  std::string serverHostRoute;
  // The server's IPv4 address, whose traffic the connected guard lets pass; empty when unknown.
  std::string server;
};

class NetworkCommands {
 public:
  virtual ~NetworkCommands() = default;
  virtual core::Status setIPAddress(const TunnelNetwork& net, const RegisterUndo& undo) = 0;
  virtual core::Status setDNS(const TunnelNetwork& net, const RegisterUndo& undo) = 0;
  virtual core::Status addRoutes(const TunnelNetwork& net, const RegisterUndo& undo) = 0;

 protected:
  explicit NetworkCommands(std::shared_ptr<platform::CommandExecutor> executor) : executor_(std::move(executor)) {}
  platform::CommandOutput run(const std::vector<std::string>& args) const;
  // The command's failure as an error, its output dropped: what an undo step reports.
  core::Status runStatus(const std::vector<std::string>& args) const;

 private:
  std::shared_ptr<platform::CommandExecutor> executor_;
};

// `watchRouteChanges`: the notices the server's host route follows; `wfp`: the filtering engine of
// the system's networking (network::windowsNetwork).
std::unique_ptr<NetworkCommands> windowsNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor,
                                                        network::WatchRouteChanges watchRouteChanges,
                                                        std::shared_ptr<platform::wfp::Engine> wfp);
#ifndef _WIN32
std::unique_ptr<NetworkCommands> linuxNetworkCommands(std::shared_ptr<platform::CommandExecutor> executor,
                                                      network::LinuxNetworkOptions options = {});
#endif

}  // namespace veltrano::shadowsocks::process
