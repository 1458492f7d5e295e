/*
 * Validates and normalises the endpoints the kill switch lets through. An address is parsed as
 * IPv4 first, then as IPv6, and replaced by inet_ntop's text of the parsed bytes, so two spellings
 * of one address become equal strings. A port must lie in 1 to 65535 and at least one protocol
 * must be named.
 */
#include "firewall/transport.h"

#if defined(_WIN32)
#include <ws2tcpip.h>

#include "platform/winsock.h"
#else
#include <arpa/inet.h>
#endif

namespace veltrano::firewall {

namespace {

// The canonical text of a literal address of `family`, or empty.
std::string canonical(int family, const std::string& text) {
#if defined(_WIN32)
  if (!platform::startWinsock()) return "";
#endif
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  // The round trip through bytes is what makes the text canonical; a failed parse or print gives
  // empty, so empty means "not a literal of this family".
  if (inet_pton(family, text.c_str(), bytes) != 1 || !inet_ntop(family, bytes, out, sizeof out)) return "";
  return out;
}

}  // namespace

const char* protocolName(Protocol protocol) { return protocol == Protocol::tcp ? "tcp" : "udp"; }

bool isIPv6(const std::string& address) { return !canonical(AF_INET6, address).empty(); }

bool isLiteralAddress(const std::string& address) { return isIPv6(address) || !canonical(AF_INET, address).empty(); }

core::Result<Transport> checkedTransport(const Transport& transport) {
  Transport checked = transport;
  checked.address = canonical(AF_INET, transport.address);
  // IPv6 is tried only after IPv4 has failed.
  if (checked.address.empty()) checked.address = canonical(AF_INET6, transport.address);
  if (checked.address.empty()) return core::failf("not a literal IP address: \"{}\"", transport.address);
  if (transport.port < 1 || transport.port > 65535) {
    return core::failf("not a valid port for {}: {}", checked.address, transport.port);
  }
  if (transport.protocols.empty()) return core::failf("no protocol for {} port {}", checked.address, transport.port);
  return checked;
}

}  // namespace veltrano::firewall
