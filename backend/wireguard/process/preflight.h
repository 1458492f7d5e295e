#pragma once
// Checks a tunnel makes before it touches the system (endpoint connectivity), while it configures
// the network (address conflicts), and once it is up (the server answers).

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "wireguard/process/config_reader.h"
#include "wireguard/process/host_resolver.h"
#include "wireguard/process/system_network.h"

namespace veltrano::wireguard::process {

struct PreflightChecks {
  SystemNetwork& network;
  ConfigCache& cache;
  std::shared_ptr<HostResolver> resolver;
  std::string interfaceName;

  // System requirements, network stack, keys, the endpoint's name and a UDP socket to it.
  core::Status validateEndpointConnectivity(const core::Context& ctx, const std::string& config);
  core::Status validateSystemRequirements();
  core::Status validateConfigurationSecurity(const std::string& config);
  // The tunnel address is not in use elsewhere; DNS servers and routes only draw warnings.
  core::Status validateNetworkConfiguration(const std::string& address, const std::vector<std::string>& dnsServers);
  // The server answers an echo request over the physical network.
  core::Status verifyConnectivity(const std::string& serverIP);
};

// Opens a UDP socket connected to ip:port (nothing is sent) and closes it.
core::Status openUdpSocket(const std::string& ip, const std::string& port);

}  // namespace veltrano::wireguard::process
