// The tunnels of Windows: the checks and the adapter's address through command lines, routes and DNS
// through route and netsh, and the connected guard (the kill switch's filters while a tunnel runs)
// in the Windows Filtering Platform.
#include "network/system_network.h"
#include "platform/paths.h"
#include "platform/wfp.h"
#include "wireguard/process/run_tunnel_process.h"
#include "wireguard/process/windows_network.h"

namespace veltrano::wireguard::process {

namespace {

std::unique_ptr<network::SystemNetwork> windowsNetworkChanges(network::Commands commands) {
  return network::windowsNetwork(std::move(commands), network::watchDefaultRouteChanges, platform::wfp::systemEngine());
}

}  // namespace

TunnelProcessOptions systemTunnelOptions() {
  TunnelProcessOptions options;
  options.makeNetwork = [](CommandRunner& runner) {
    WindowsNetworkOptions windows;
    windows.executableDir = []() -> core::Result<std::filesystem::path> {
      auto exe = platform::executablePath();
      if (!exe) return std::unexpected(exe.error());
      return exe->parent_path();
    };
    windows.fileExists = [](const std::filesystem::path& path) {
      std::error_code ec;
      return std::filesystem::is_regular_file(path, ec);
    };
    return makeWindowsNetwork(runner, std::move(windows));
  };
  options.makeNetworkChanges = windowsNetworkChanges;
  return options;
}

void removeTunnelLeftovers() {
  windowsNetworkChanges(network::commandsOf(platform::systemCommandExecutor()))->removeLeftovers();
}

}  // namespace veltrano::wireguard::process
