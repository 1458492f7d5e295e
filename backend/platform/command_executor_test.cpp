/*
 * Runs the POSIX system executor end to end with real programs. The cases cover output, exit
 * status, missing programs and signals; 8 MiB of output on both streams; cancellation killing a
 * background grandchild; and, as root, that the caller's PATH and environment reach neither the
 * lookup nor the child. The cancellation test uses a FIFO, so the context ends only after the
 * grandchild exists. It then checks that the grandchild ended through a pidfd, because that
 * process is not a child of the test.
 */
#include "platform/command_executor.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Clock;
using core::Context;

// The output is trimmed only at its ends: " out \nerr\n" becomes "out \nerr". printf gets its
// arguments literally, so quotes and "$HOME" stay as written. The `kill -TERM $$` case has the
// shell signal itself.
TEST(PosixCommandExecutorTest, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: success
  } cases[] = {
      {{"sh", "-c", "echo ' out '; echo err >&2"}, "out \nerr", ""},
      {{"sh", "-c", "echo boom; exit 3"}, "boom", "exit status 3"},
      {{"printf", "%s|", "a b", "'c'", "$HOME"}, "a b|'c'|$HOME|", ""},  // no shell in between
      {{"veltrano-no-such-program"}, "", "exec: \"veltrano-no-such-program\": executable file not found in $PATH"},
      {{"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
  };
  auto exec = systemCommandExecutor();
  for (const auto& c : cases) {
    CommandOutput got = exec->run(Context::background(), c.args);
    EXPECT_EQ(got.output, c.output) << c.args[0];
    EXPECT_EQ(got.error ? got.error->text() : "", c.error) << c.args[0];
  }
}

TEST(PosixCommandExecutorTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on stdout and stderr each: far beyond any pipe buffer.
  auto got = systemCommandExecutor()->run(
      Context::background(), {"sh", "-c", "head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2"});
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.output.size(), 8u * 1024 * 1024);
}

// Waits up to `limit` for process `pid` (not a child of this one) to end; true once it has.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  // pidfd_open lets poll wait on a process that is not a child of this one. The descriptor becomes
  // readable when that process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no process has that pid.
  if (fd < 0) return errno == ESRCH;  // gone already
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  // 1 means the descriptor became readable, so the process ended; 0 means the wait timed out.
  return n == 1;
}

TEST(PosixCommandExecutorTest, EndingContextKillsTheProgramAndItsChildren) {
  TempDir tmp{"veltrano-exec"};
  fs::path fifo = tmp.path() / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Context ctx = Context::withCancel(Context::background());
  CommandOutput got;
  std::thread runner([&] {
    // "$0" is the FIFO path given after the script. sh writes the background sleep's pid there and
    // then waits in the foreground sleep, so "never" is printed only if the kill fails.
    got = systemCommandExecutor()->run(ctx, {"sh", "-c", "sleep 30 & echo $! > \"$0\"; sleep 30; echo never", fifo.string()});
  });
  // The background child's pid arrives once it runs; only then does the context end.
  std::ifstream in(fifo);
  pid_t background = 0;
  in >> background;
  ASSERT_GT(background, 0);
  auto start = Clock::now();
  ctx.cancel();
  runner.join();
  // The limit is well under the 30 s sleeps, so the run must have ended because of the kill.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context canceled");
  EXPECT_TRUE(endsWithin(background, 10s)) << "the background child " << background << " still runs";
}

// A root run must not let the caller's environment choose which program runs or what it sees.
TEST(PosixCommandExecutorTest, RootRunsSystemProgramsWithTheSystemPathOnly) {
  // The executor restricts lookup and environment only for root, so nothing can be checked without
  // it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp{"veltrano-exec"};
  fs::path planted = tmp.path() / "sh";
  std::ofstream(planted) << "#!/bin/sh\necho planted\n";
  fs::permissions(planted, fs::perms(0755));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string cwd = fs::current_path().string();
  fs::current_path(tmp.path());
  ::setenv("PATH", (tmp.path().string() + "::.:" + oldPath).c_str(), 1);
  ::setenv("VELTRANO_PLANTED", "1", 1);
  auto got = systemCommandExecutor()->run(Context::background(), {"sh", "-c", "echo real; env"});
  auto missing = systemCommandExecutor()->run(Context::background(), {"veltrano-no-such-program"});
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("VELTRANO_PLANTED");
  fs::current_path(cwd);

  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_TRUE(got.output.starts_with("real\n")) << got.output;
  EXPECT_EQ(got.output.find("planted"), std::string::npos) << got.output;
  EXPECT_EQ(got.output.find("VELTRANO_PLANTED"), std::string::npos) << got.output;
  // The leading newline anchors the match at the start of a line of env output.
  EXPECT_NE(got.output.find("\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos)
      << got.output;
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(), "exec: \"veltrano-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace veltrano::platform
