/*
 * Checks the Linux single-instance lock: a second acquire of one key by the same user is handed to
 * the first and answered null, while a holder of another user is ignored. The foreign case forks a
 * child that drops to uid 65534, binds the key's name, and pipes back the byte count it received.
 */
#include "single_instance.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace veltrano::shell {
namespace {

// The pid keeps the names of concurrent test processes apart.
std::string uniqueKey(const char* what) { return std::string("veltrano-test-") + what + "-" + std::to_string(::getpid()); }

TEST(SingleInstanceTest, ASecondLaunchOfTheSameUserIsHandedToTheFirst) {
  std::atomic<int> secondLaunches{0};
  auto first = SingleInstance::acquire(uniqueKey("same"), {}, [&] { secondLaunches++; });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  auto second = SingleInstance::acquire(uniqueKey("same"), {"--x"}, [] {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second) << "the second launch ends";
  EXPECT_EQ(secondLaunches.load(), 1);  // counted before the second launch was answered
}

// A process of another user (uid 65534) listens on the name first. It reports how many bytes it
// received from the one connection it accepts.
TEST(SingleInstanceTest, AForeignHolderIsIgnoredAndTheLaunchStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind as another user";
  const std::string key = uniqueKey("foreign");
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child that fails here exits without writing to ready; the parent has closed its write end,
    // so its read returns 0 and the assertion fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct supplies the leading null byte, giving the same abstract address the lock
    // builds for this key.
    key.copy(addr.sun_path + 1, key.size());
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    std::size_t received = 0;
    char buf[4096];
    for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) received += std::size_t(n);
    std::string count = std::to_string(received);
    w = ::write(report[1], count.data(), count.size());
    ::_exit(0);
  }
  // Ended by its pid whatever the test finds.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ::close(ready[1]);
  ::close(report[1]);
  char r = 0;
  // Waits until the child listens, so acquire meets a held name instead of taking it.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  auto launch = SingleInstance::acquire(key, {"--secret-arg"}, [] {});
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_TRUE(*launch) << "the launch goes on";

  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char count[32] = {};
  ASSERT_GT(::read(report[0], count, sizeof count - 1), 0);
  // The child reports once its recv loop ends, when acquire closes the connection; "0" shows the
  // arguments never reached it.
  EXPECT_STREQ(count, "0") << "the foreign holder was told nothing";
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace veltrano::shell
