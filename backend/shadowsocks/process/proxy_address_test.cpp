/*
 * Checks the split on a password holding '@' and ':', a bracketed IPv6 host, and an address with
 * no password. In the last case the address comes back unchanged and the password is empty.
 */
#include "shadowsocks/process/proxy_address.h"

#include <gtest/gtest.h>

namespace veltrano::shadowsocks::process {
namespace {

TEST(ProxyAddress, SplitsThePasswordFromTheAddress) {
  struct Case {
    std::string address, without, password, host;
    int port;
  } cases[] = {
      {"ss://chacha20-ietf-poly1305:p@ss:w0rd@10.30.0.2:8388", "ss://chacha20-ietf-poly1305@10.30.0.2:8388", "p@ss:w0rd", "10.30.0.2", 8388},
      {"ss://aes-128-gcm:x@[fd00::2]:443", "ss://aes-128-gcm@[fd00::2]:443", "x", "fd00::2", 443},
      {"ss://aes-128-gcm@host.test:1", "ss://aes-128-gcm@host.test:1", "", "host.test", 1},
  };
  for (const Case& c : cases) {
    const ProxyParts parts = splitProxyAddress(c.address);
    EXPECT_EQ(parts.addressWithoutPassword, c.without);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
  }
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
