#pragma once
// Endpoints written as host:port, with IPv6 hosts in square brackets ([2001:db8::1]:51820).

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::wireguard::process {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits at the last colon; an IPv6 host must stand in brackets. A missing port, a bare IPv6
// address or unbalanced brackets fail with "address X: ..." texts.
core::Result<HostPort> splitHostPort(std::string_view endpoint);

// True for a literal IPv4 or IPv6 address (no brackets).
bool isIPv4Literal(const std::string& host);
bool isIPv6Literal(const std::string& host);
inline bool isIPLiteral(const std::string& host) { return isIPv4Literal(host) || isIPv6Literal(host); }

// host:port for an address, with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace veltrano::wireguard::process
