#include "shadowsocks/process/proxy_address.h"

#include <charconv>
#include <string_view>

namespace veltrano::shadowsocks::process {

ProxyParts splitProxyAddress(const std::string& proxyAddress) {
  constexpr std::string_view kScheme = "ss://";
  ProxyParts parts{proxyAddress, "", ""};
  if (!proxyAddress.starts_with(kScheme)) return parts;
  const std::size_t at = proxyAddress.rfind('@');
  if (at == std::string::npos) return parts;
  const std::size_t colon = proxyAddress.find(':', kScheme.size());
  std::string endpoint = proxyAddress.substr(at + 1);
  const std::size_t portColon = endpoint.rfind(':');
  parts.host = endpoint.substr(0, portColon);
  // With no port colon, the whole endpoint is the host and the port stays 0. A port that is not a
  // number also leaves it at 0.
  if (portColon != std::string::npos) {
    std::from_chars(endpoint.data() + portColon + 1, endpoint.data() + endpoint.size(), parts.port);
  }
  if (parts.host.starts_with('[') && parts.host.ends_with(']')) parts.host = parts.host.substr(1, parts.host.size() - 2);
  // A first colon past the '@' lies in the endpoint, so there is no password and the address stays
  // as given.
  if (colon == std::string::npos || colon > at) return parts;
  parts.password = proxyAddress.substr(colon + 1, at - colon - 1);
  parts.addressWithoutPassword = proxyAddress.substr(0, colon) + proxyAddress.substr(at);
  return parts;
}

}  // namespace veltrano::shadowsocks::process
