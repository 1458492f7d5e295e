/*
 * Reads the peer's identity as the kernel reports it and decides whether that peer may use the
 * service. readPeerCredentials collects pid, uid and gid, then the supplementary groups.
 * accessRefusal admits root first and then group members, and only then asks the session
 * directory.
 */
#include "peer_access.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace veltrano::manager {

core::Result<PeerCredentials> readPeerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0) {
    return core::failf("peer credentials unreadable: {}", core::errnoText(errno));
  }
  PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
  // The supplementary groups the peer held when it connected; the buffer grows to what the
  // kernel asks for.
  std::vector<gid_t> groups(16);
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
    if (errno != ERANGE) return core::failf("peer groups unreadable: {}", core::errnoText(errno));
    // On ERANGE the kernel has set length to the bytes it needs; one spare slot is added before
    // retrying.
    groups.resize(length / sizeof(gid_t) + 1);
  }
  // length now holds the bytes actually written, so the vector is cut to the real group count.
  groups.resize(length / sizeof(gid_t));
  peer.groups = std::move(groups);
  return peer;
}

namespace {

std::optional<gid_t> groupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small for the entry; it doubles from 4096 until the entry fits.
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A missing group or any other lookup error leaves found null, so no id is set and group
  // membership admits nobody.
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

ServiceGroup serviceGroup() {
  const char* name = std::getenv("VELTRANO_MANAGER_GROUP");
  ServiceGroup group{name != nullptr && *name != '\0' ? name : kServiceGroup, std::nullopt};
  group.id = groupId(group.name);
  return group;
}

std::optional<std::string> accessRefusal(const PeerCredentials& peer, const ServiceGroup& group,
                                         SessionDirectory& sessions) {
  if (peer.uid == 0) return std::nullopt;
  if (group.id && (peer.gid == *group.id || std::ranges::find(peer.groups, *group.id) != peer.groups.end())) {
    return std::nullopt;
  }
  auto active = sessions.hasActiveSession(peer.uid);
  // A failing lookup refuses like no session, and its error text is appended to the refusal.
  if (active && *active) return std::nullopt;
  std::string refusal = fmt::format("access denied: uid {} is not root, not in group {} and has no active session",
                                    peer.uid, group.name);
  if (!active) refusal += fmt::format(" ({})", active.error().text());
  return refusal;
}

}  // namespace veltrano::manager
