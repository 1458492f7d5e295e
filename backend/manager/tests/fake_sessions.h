#pragma once
// A session directory that answers from a table: the users with an active session, or a failure.

#include <set>
#include <string>

#include "manager/peer_access.h"

namespace veltrano::manager {

class FakeSessions final : public SessionDirectory {
 public:
  explicit FakeSessions(std::set<uid_t> active = {}, std::string failure = "") : active_(std::move(active)), failure_(std::move(failure)) {}
  core::Result<bool> hasActiveSession(uid_t uid) override {
    if (!failure_.empty()) return core::fail(failure_);
    return active_.contains(uid);
  }

 private:
  const std::set<uid_t> active_;
  const std::string failure_;
};

}  // namespace veltrano::manager
