#pragma once
// Who may use the manager service, decided for every connection from the peer's credentials as
// the kernel reports them (SO_PEERCRED, SO_PEERGROUPS), never from the socket file's mode: root, a
// member of the service's group, or a user whose session on this machine is active (the person at
// the desktop, who needs no group change).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::manager {

// The group whose members may use the service, unless VELTRANO_MANAGER_GROUP names another.
inline constexpr const char* kServiceGroup = "veltrano";

struct ServiceGroup {
  std::string name;
  std::optional<gid_t> id;  // empty when the system has no such group
};
ServiceGroup serviceGroup();

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Whether a user has an active session on this machine.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  virtual core::Result<bool> hasActiveSession(uid_t uid) = 0;
};

// The answer of logind on the system bus.
std::shared_ptr<SessionDirectory> logindSessions();

// The credentials of the process at the other end of a connected Unix socket.
core::Result<PeerCredentials> readPeerCredentials(int fd);

// Empty when `peer` may use the service, else why not (the text the refused caller is sent). The
// session directory is asked only when nothing else admits the peer; a failing directory refuses.
std::optional<std::string> accessRefusal(const PeerCredentials& peer, const ServiceGroup& group,
                                         SessionDirectory& sessions);

}  // namespace veltrano::manager
