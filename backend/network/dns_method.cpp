#include "network/dns_method.h"

#include <sstream>

namespace veltrano::network {

namespace {

bool linksIntoResolved(const std::string& target) { return target.find("run/systemd/resolve/") != std::string::npos; }

}  // namespace

DnsMethod chooseDnsMethod(const DnsFacts& facts) {
  if (facts.resolvConfMounted) return DnsMethod::fileInPlace;
  // Outside the system's namespace systemd-resolved's links are the system's, not ours.
  if (!facts.initialNamespace) return DnsMethod::none;
  if (facts.resolvConfLink) {
    return linksIntoResolved(*facts.resolvConfLink) && facts.resolvedRunning ? DnsMethod::resolved : DnsMethod::file;
  }
  // A plain file is what the C library reads: systemd-resolved governs it only when it names the stub.
  return facts.resolvedRunning && facts.resolvConfNamesStub ? DnsMethod::resolved : DnsMethod::file;
}

bool isMountPoint(const std::string& mountInfo, const std::string& path) {
  // "36 35 98:0 /netns/ns1/resolv.conf /etc/resolv.conf rw,relatime - ext4 /dev/root rw": the mount point is field 5.
  std::istringstream lines(mountInfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string f[5];
    for (auto& field : f) fields >> field;
    if (f[4] == path) return true;
  }
  return false;
}

}  // namespace veltrano::network
