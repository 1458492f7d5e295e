#pragma once
// Finding the server's address for an endpoint: literal addresses are kept; a host name is looked
// up for IPv4 and IPv6 at once and the first lookup that gives an address wins.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::wireguard::process {

enum class AddressFamily { ipv4, ipv6 };

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` in one family, as text. Blocks; may outlive the caller's interest,
  // so it must keep no reference to the caller.
  virtual core::Result<std::vector<std::string>> lookup(const std::string& host, AddressFamily family) = 0;
};

// Lookups through the system resolver (getaddrinfo: hosts file, then DNS).
std::shared_ptr<HostResolver> systemHostResolver();

inline constexpr std::chrono::seconds kResolveTimeout{5};

// The address to use for `host`: the host itself when it is a literal address, else the first
// address a lookup gives. Fails after `timeout` or when `ctx` ends, and when both lookups fail.
core::Result<std::string> resolveHost(const core::Context& ctx, const std::shared_ptr<HostResolver>& resolver, const std::string& host,
                                      core::Clock::duration timeout = kResolveTimeout);

// resolveHost for the host of a host:port endpoint.
core::Result<std::string> resolveEndpointHost(const core::Context& ctx, const std::shared_ptr<HostResolver>& resolver,
                                              const std::string& endpoint,
                                              core::Clock::duration timeout = kResolveTimeout);

}  // namespace veltrano::wireguard::process
