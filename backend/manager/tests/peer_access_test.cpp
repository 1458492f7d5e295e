/*
 * Table test of accessRefusal, which returns nullopt to admit a peer or a refusal text naming the
 * uid and the group. Root is admitted even when the session directory fails. Any other uid is
 * admitted by its primary or a supplementary gid equal to the group's, or by an active session of
 * its own uid. A group without a gid admits nobody by membership. When the session directory
 * fails, its error is added to the refusal in parentheses.
 */
#include "manager/peer_access.h"

#include <gtest/gtest.h>

#include "fake_sessions.h"

namespace veltrano::manager {
namespace {

TEST(AccessRefusalTest, Credentials) {
  const ServiceGroup kGroup{"veltrano", 990};
  const ServiceGroup kNoGroup{"veltrano", std::nullopt};
  const std::string refused = "access denied: uid 1000 is not root, not in group veltrano and has no active session";
  struct Case {
    const char* name;
    PeerCredentials peer;
    ServiceGroup group;
    FakeSessions sessions;
    std::optional<std::string> refusal;
  } cases[] = {
      {"root", {1, 0, 0, {}}, kGroup, FakeSessions(), std::nullopt},
      {"root without the group", {1, 0, 0, {}}, kNoGroup, FakeSessions({}, "no bus"), std::nullopt},
      {"primary group", {1, 1000, 990, {}}, kGroup, FakeSessions(), std::nullopt},
      {"supplementary group", {1, 1000, 100, {27, 990}}, kGroup, FakeSessions(), std::nullopt},
      {"active session", {1, 1000, 100, {27}}, kGroup, FakeSessions({1000}), std::nullopt},
      {"active session, no group on the system", {1, 1000, 100, {}}, kNoGroup, FakeSessions({1000}), std::nullopt},
      {"another user's session", {1, 1000, 100, {27}}, kGroup, FakeSessions({1001}), refused},
      {"no group on the system", {1, 1000, 990, {990}}, kNoGroup, FakeSessions(), refused},
      {"group of another name", {1, 1000, 100, {}}, {"vpn-users", 991}, FakeSessions(),
       "access denied: uid 1000 is not root, not in group vpn-users and has no active session"},
      {"session directory fails", {1, 1000, 100, {}}, kGroup, FakeSessions({1000}, "logind: no bus"),
       refused + " (logind: no bus)"},
  };
  // The cases are iterated by non-const reference because the fake's hasActiveSession is not a
  // const member.
  for (auto& c : cases) EXPECT_EQ(accessRefusal(c.peer, c.group, c.sessions), c.refusal) << c.name;
}

}  // namespace
}  // namespace veltrano::manager
