#pragma once
// Which way the tunnel's DNS servers are set on Linux: through systemd-resolved when it governs
// the resolver file, else the resolver file itself (the original kept and restored). From a
// network namespace other than the system's, only that namespace's own resolver file (the one
// `ip netns exec` bind-mounts over /etc/resolv.conf) may change, never the system's services.

#include <optional>
#include <string>

namespace veltrano::network {

enum class DnsMethod {
  resolved,     // resolvectl dns/domain on the tunnel's link
  file,         // our file written beside /etc/resolv.conf and renamed over it
  fileInPlace,  // a bind-mounted file cannot be renamed over: rewritten where it is
  none,         // nothing may be changed: DNS left alone with a warning
};

struct DnsFacts {
  bool initialNamespace = true;
  // /etc/resolv.conf is a mount point (ip netns exec's namespace-specific file).
  bool resolvConfMounted = false;
  // Where /etc/resolv.conf links to, when it is a symbolic link.
  std::optional<std::string> resolvConfLink;
  // systemd-resolved runs (its run directory exists).
  bool resolvedRunning = false;
  // The file sends queries to systemd-resolved's local stub (127.0.0.53).
  bool resolvConfNamesStub = false;
};

DnsMethod chooseDnsMethod(const DnsFacts& facts);

// True when the mount table (the text of /proc/self/mountinfo) has a mount point at `path`.
bool isMountPoint(const std::string& mountInfo, const std::string& path);

}  // namespace veltrano::network
