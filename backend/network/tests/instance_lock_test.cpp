#include "network/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace veltrano::network {
namespace {

// Another client: its own open file description of the lock file, which flock(2) treats as a
// different owner even within this process. Closing it is that client dying.
class OtherClient {
 public:
  explicit OtherClient(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherClient() { die(); }
  void die() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(InstanceLock, LeftoversBelongToUsOnlyOnceNoLiveClientHoldsTheLock) {
  platform::TempDir dir("veltrano-lock");
  auto file = dir.path() / "state" / "network-1.lock";
  std::filesystem::create_directories(file.parent_path());
  OtherClient other(file);
  EXPECT_EQ(claimInstanceLock(file), Claim::heldByOther);
  other.die();
  EXPECT_EQ(claimInstanceLock(file), Claim::first);
  EXPECT_EQ(claimInstanceLock(file), Claim::alreadyOurs);
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(InstanceLock, KeyedToTheNetworkNamespace) {
  auto file = namespaceLockFile("/run/veltrano");
  EXPECT_EQ(file.parent_path(), "/run/veltrano");
  EXPECT_TRUE(file.filename().string().starts_with("network-"));
  EXPECT_NE(file.filename(), "network-0.lock");
}

}  // namespace
}  // namespace veltrano::network
