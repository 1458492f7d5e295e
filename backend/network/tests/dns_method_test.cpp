/*
 * Checks how chooseDnsMethod picks a way to set DNS from facts about the resolver file and the
 * network namespace, and how isMountPoint reads a mountinfo table.
 */
#include "network/dns_method.h"

#include <gtest/gtest.h>

namespace veltrano::network {
namespace {

// In these cases resolved is chosen only when resolved runs and the file either links into its
// stub or names the stub. Outside the initial namespace, a mounted file of its own gives
// fileInPlace, and a link or an unmounted file gives none.
TEST(DnsMethod, ChoiceFollowsWhatGovernsTheResolverFile) {
  struct Case {
    const char* name;
    DnsFacts facts;
    DnsMethod method;
  };
  // A relative target, as a link in /etc holds it; the resolvconf case shows that a link into /run
  // is not enough by itself.
  const std::string stubLink = "../run/systemd/resolve/stub-resolv.conf";
  const Case cases[] = {
      {"link into resolved, resolved runs", {.resolvConfLink = stubLink, .resolvedRunning = true}, DnsMethod::resolved},
      {"link into resolved, resolved gone", {.resolvConfLink = stubLink}, DnsMethod::file},
      {"link into resolvconf's run directory", {.resolvConfLink = "/run/resolvconf/resolv.conf", .resolvedRunning = true},
       DnsMethod::file},
      {"link elsewhere", {.resolvConfLink = "/etc/resolv.conf.dhcp"}, DnsMethod::file},
      {"plain file naming the stub", {.resolvedRunning = true, .resolvConfNamesStub = true}, DnsMethod::resolved},
      {"plain file, resolved runs beside it", {.resolvedRunning = true}, DnsMethod::file},
      {"plain file, nothing else", {}, DnsMethod::file},
      {"namespace with its own file", {.initialNamespace = false, .resolvConfMounted = true, .resolvedRunning = true},
       DnsMethod::fileInPlace},
      {"namespace without its own file", {.initialNamespace = false, .resolvedRunning = true, .resolvConfNamesStub = true},
       DnsMethod::none},
      {"namespace, the host's file is a link", {.initialNamespace = false, .resolvConfLink = stubLink, .resolvedRunning = true},
       DnsMethod::none},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseDnsMethod(c.facts), c.method) << c.name;
}

TEST(DnsMethod, MountPointFromMountInfo) {
  // In mountinfo the fourth field is the source path within the filesystem and the fifth is the
  // mount point; the second line bind-mounts a per-namespace file onto /etc/resolv.conf.
  const std::string mountInfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "612 22 8:1 /etc/netns/vnt1/resolv.conf /etc/resolv.conf rw,relatime - ext4 /dev/sda1 rw\n";
  EXPECT_TRUE(isMountPoint(mountInfo, "/etc/resolv.conf"));
  EXPECT_FALSE(isMountPoint(mountInfo, "/etc/hosts"));
  // Only the root is mounted here, so /etc/resolv.conf is not a mount point of its own.
  EXPECT_FALSE(isMountPoint("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "/etc/resolv.conf"));
}

}  // namespace
}  // namespace veltrano::network
