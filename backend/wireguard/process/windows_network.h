#pragma once
// The Windows backend of the tunnel's checks and its adapter's address, made of command lines
// (route, netsh, net, ping, ipconfig) run through the tunnel's command runner. Portable: it is built and
// tested everywhere against a fake executor.

#include <filesystem>
#include <functional>
#include <memory>

#include "wireguard/process/command_runner.h"
#include "wireguard/process/system_network.h"

namespace veltrano::wireguard::process {

struct WindowsNetworkOptions {
  // The directory of the running executable, where wintun.dll is looked for first.
  std::function<core::Result<std::filesystem::path>()> executableDir;
  std::function<bool(const std::filesystem::path&)> fileExists;
  // The pause that lets Windows register a new adapter before it is looked at.
  core::Clock::duration adapterRegistrationPause = std::chrono::seconds(1);
};

std::unique_ptr<SystemNetwork> makeWindowsNetwork(CommandRunner& runner, WindowsNetworkOptions options);

// True when both IPv4 addresses share their first three octets.
bool isIPInSameSubnet(const std::string& a, const std::string& b);

}  // namespace veltrano::wireguard::process
