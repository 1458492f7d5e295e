#pragma once
// What the kill switch lets through to one remote endpoint: a literal address, a port and the
// transport protocols the tunnel uses there.

#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::firewall {

enum class Protocol { tcp, udp };

struct Transport {
  std::string address;  // a literal IPv4 or IPv6 address, never a host name
  int port = 0;         // 1 to 65535
  std::vector<Protocol> protocols;

  bool operator==(const Transport&) const = default;
};

// "tcp" or "udp".
const char* protocolName(Protocol protocol);

// The transport with its address in canonical text ("2001:0db8::07" becomes "2001:db8::7"), or why
// it cannot be a rule: an address that is not a literal address, a port outside 1 to 65535, no
// protocol.
core::Result<Transport> checkedTransport(const Transport& transport);

// True for a literal IPv4 or IPv6 address; isIPv6 for IPv6 only.
bool isLiteralAddress(const std::string& address);
bool isIPv6(const std::string& address);

}  // namespace veltrano::firewall
