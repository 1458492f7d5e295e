/*
 * Linux side of the instance lock. A claim takes a non-blocking exclusive flock and keeps its
 * descriptor open in a process-wide map keyed by path, so later claims of the same path are
 * answered from the map. The lock file is named by the inode of the process's network namespace.
 */
#include "network/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace veltrano::network {

Claim claimInstanceLock(const std::filesystem::path& lockFile) {
  static std::mutex mu;
  static std::map<std::string, int> held;  // descriptors kept open for the life of the process
  std::lock_guard lock(mu);
  // flock locks belong to an open file description, so opening the file again in this process
  // would conflict with our own lock and look like heldByOther.
  if (held.contains(lockFile.string())) return Claim::alreadyOurs;
  std::error_code ec;
  std::filesystem::create_directories(lockFile.parent_path(), ec);
  if (ec) return Claim::unavailable;
  ::chmod(lockFile.parent_path().c_str(), 0700);
  // O_NOFOLLOW makes a symbolic link at the path fail, which reads as unavailable. O_CLOEXEC keeps
  // the lock out of commands this process starts.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Claim::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file holds the lock; any other error leaves the claim
    // unavailable.
    return err == EWOULDBLOCK ? Claim::heldByOther : Claim::unavailable;
  }
  held.emplace(lockFile.string(), fd);
  return Claim::first;
}

std::filesystem::path namespaceLockFile(const std::filesystem::path& stateDir) {
  struct stat ns {};
  // A failed stat gives inode 0. A namespace inode of 12345 gives "network-12345.lock".
  unsigned long long inode = ::stat("/proc/self/ns/net", &ns) == 0 ? static_cast<unsigned long long>(ns.st_ino) : 0;
  return stateDir / fmt::format("network-{}.lock", inode);
}

}  // namespace veltrano::network
