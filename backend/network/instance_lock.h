#pragma once
// Who owns the system changes of a network namespace. The process that makes changes (routes,
// guard, resolver file) holds an exclusive flock(2) on a file keyed to its network namespace for
// the rest of its life; the kernel drops the lock when the process dies. So at start a lock we
// can take means every change of ours still on the system is a leftover of a dead client, and a
// lock held elsewhere means a live client owns them and they are not touched.

#include <filesystem>
#include <string>

namespace veltrano::network {

enum class Claim {
  first,         // taken just now: what carries our marks is a dead client's
  alreadyOurs,   // this process took it before
  heldByOther,   // a live client owns the namespace's changes
  unavailable,   // the lock file cannot be made; nobody's leftovers may be assumed
};

// Claims `lockFile` for this process; once taken it is kept until the process ends.
Claim claimInstanceLock(const std::filesystem::path& lockFile);

// The lock file of this process's network namespace under `stateDir`.
std::filesystem::path namespaceLockFile(const std::filesystem::path& stateDir);

}  // namespace veltrano::network
