/*
 * Runs the checks a tunnel makes before and while it connects, each returning a core::Status.
 * validateEndpointConnectivity chains system requirements, the network stack and the key checks.
 * It then parses the configured endpoint, resolves its host and connects a UDP socket to it, and
 * labels each failing stage. Checks that return nothing (conflicting VPNs, firewall, routes), and
 * DNS servers, only ever warn. Every check goes through the shared network backend, the config
 * cache, the resolver and the interface name held by PreflightChecks.
 */
#include "preflight.h"

#include "core/process_log.h"
#include "wireguard/process/config_validation.h"
#include "wireguard/process/endpoint.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

core::Status PreflightChecks::validateSystemRequirements() {
  plog::debug("Validating system requirements...");
  // Privileges come before the TUN driver, and the first failure is returned bare;
  // validateEndpointConnectivity adds the stage label.
  if (auto ok = network.validateAdministratorPrivileges(); !ok) return ok;
  if (auto ok = network.validateTunDriver(); !ok) return ok;
  // These two return nothing, so whatever they find can never stop the check.
  network.validateNoConflictingVPNs(interfaceName);
  network.validateFirewallCompatibility();
  plog::debug("System requirements validated successfully");
  return {};
}

core::Status PreflightChecks::validateConfigurationSecurity(const std::string& config) {
  plog::debug("Validating configuration security...");
  // Each row gives the key looked up through the cache, a message for when it is absent and one
  // for when it is malformed; the preshared key is the only row with no absent message.
  auto checked = validateKeys({{"privatekey", "no private key found in configuration", "invalid private key"},
                               {"publickey", "no public key found in configuration", "invalid public key"},
                               {"presharedkey", nullptr, "invalid preshared key"}},
                              [&](std::string_view key) { return cache.extractConfigValue(config, key); });
  if (!checked) return checked;
  plog::debug("Configuration security validated successfully");
  return {};
}

core::Status PreflightChecks::validateEndpointConnectivity(const core::Context& ctx, const std::string& config) {
  // Local checks run before any name lookup or socket. Each failure is wrapped with its stage, as
  // in "system requirements check failed: <cause>".
  if (auto ok = validateSystemRequirements(); !ok) return core::failWrap("system requirements check failed", ok.error());
  if (auto ok = network.validateNetworkStack(); !ok) return core::failWrap("network stack validation failed", ok.error());
  if (auto ok = validateConfigurationSecurity(config); !ok) {
    return core::failWrap("configuration security validation failed", ok.error());
  }
  std::string endpoint = extractEndpoint(config);
  if (endpoint.empty()) return core::fail("no endpoint found in configuration");
  auto hostPort = splitHostPort(endpoint);
  if (!hostPort) return core::failWrap("invalid endpoint format", hostPort.error());
  plog::debug(fmt::format("Validating connectivity to {}:{}", hostPort->host, hostPort->port));
  // A host that does not resolve fails here, before any socket is opened; the socket uses the
  // resolved address, not the name.
  auto ip = resolveHost(ctx, resolver, hostPort->host);
  if (!ip) return core::failWrap(fmt::format("DNS resolution failed for {}", hostPort->host), ip.error());
  // Nothing is sent, so success shows only that a socket could be connected toward the address;
  // whether the server answers is verifyConnectivity's ping.
  if (auto ok = openUdpSocket(*ip, hostPort->port); !ok) {
    return core::failWrap(fmt::format("cannot reach endpoint {}", endpoint), ok.error());
  }
  plog::debug(fmt::format("Endpoint {} is reachable", endpoint));
  return {};
}

core::Status PreflightChecks::validateNetworkConfiguration(const std::string& address,
                                                           const std::vector<std::string>& dnsServers) {
  plog::debug("Validating network configuration...");
  std::string ip = address.substr(0, address.find('/'));
  // An address conflict is the only failure this method returns.
  if (auto ok = network.validateIPAddressConflicts(ip, interfaceName); !ok) return ok;
  for (const auto& server : dnsServers) {
    // Host names are not resolved here. Both a name and an unreachable port 53 are only logged,
    // never returned.
    if (!isIPLiteral(server)) {
      plog::debug(fmt::format("Warning: DNS server {} may not be reachable: not an IP address", server));
    } else if (auto ok = openUdpSocket(server, "53"); !ok) {
      plog::debug(fmt::format("Warning: DNS server {} may not be reachable: {}", server, ok.error()));
    }
  }
  network.validateRoutingConflicts();
  plog::debug("Network configuration validation successful");
  return {};
}

core::Status PreflightChecks::verifyConnectivity(const std::string& serverIP) {
  // An empty address fails before any ping is tried.
  if (serverIP.empty()) return core::fail("no endpoint found");
  if (auto ok = network.ping(serverIP); !ok) return ok;
  plog::debug(fmt::format("Connectivity verified to {}", serverIP));
  return {};
}

}  // namespace veltrano::wireguard::process
