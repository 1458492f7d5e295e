#pragma once
// The proxy address tun2socks is given: "ss://METHOD:PASSWORD@HOST:PORT".

#include <string>

namespace veltrano::shadowsocks::process {

// The address split into the address without the password, the password, and the server.
struct ProxyParts {
  std::string addressWithoutPassword;
  std::string password;
  std::string host;
  int port = 0;
};
ProxyParts splitProxyAddress(const std::string& proxyAddress);

}  // namespace veltrano::shadowsocks::process
