/*
 * Tests spawnProcess and childEnvironment through the child's own /proc entries. A child started
 * while this thread blocks SIGUSR1 and the process ignores SIGUSR2 must show empty blocked and
 * ignored sets and lead its own group. That holds whether or not the child is tied to this
 * process's life, and for commands run through the system command executor too. Other tests cover
 * a missing program, a change replacing a variable, and a tied child dying with its killed parent.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/command_executor.h"
#include "platform/tests/signal_state.h"

namespace veltrano::platform {
namespace {

// While it lives, the calling thread blocks SIGUSR1 and the process ignores SIGUSR2: what a child
// must not inherit.
class UnusualSignals {
 public:
  UnusualSignals() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The old mask and disposition are saved so the destructor puts back exactly what was there.
    pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &usr2_);
  }
  ~UnusualSignals() {
    sigaction(SIGUSR2, &usr2_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction usr2_ {};
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using platform::testing::signalField;

TEST(SpawnTest, ChildHasDefaultSignalsAnEmptyMaskAndItsOwnGroup) {
  UnusualSignals unusual;
  // Both ways are covered: a fork on the calling thread, and a fork on the long-lived spawning
  // thread.
  for (bool endWithThisProcess : {false, true}) {
    Spawned child = spawnProcess({.program = "sleep",
                                  .args = {"sleep", "30"},
                                  .environment = childEnvironment(),
                                  .endWithThisProcess = endWithThisProcess});
    ASSERT_EQ(child.error, 0) << endWithThisProcess;
    // The status already describes the program, since spawnProcess returns only after the exec
    // ran.
    std::string status = fileText("/proc/" + std::to_string(child.pid) + "/status");
    EXPECT_EQ(signalField(status, "SigBlk"), 0u) << endWithThisProcess;
    EXPECT_EQ(signalField(status, "SigIgn"), 0u) << endWithThisProcess;
    // A process leads its own group when its group id equals its pid.
    EXPECT_EQ(::getpgid(child.pid), child.pid) << endWithThisProcess;
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
}

TEST(SpawnTest, CommandsRunWithDefaultSignalsAnEmptyMaskAndTheirOwnGroup) {
  UnusualSignals unusual;
  auto got = systemCommandExecutor()->run(core::Context::background(), {"cat", "/proc/self/status", "/proc/self/stat"});
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(signalField(got.output, "SigBlk"), 0u);
  EXPECT_EQ(signalField(got.output, "SigIgn"), 0u);
  // The last line is /proc/self/stat: "PID (cat) STATE PPID PGRP ...".
  std::istringstream stat(got.output.substr(got.output.rfind('\n') + 1));
  std::string pid, name, state, parent, group;
  stat >> pid >> name >> state >> parent >> group;
  EXPECT_EQ(group, pid);
}

TEST(SpawnTest, ProgramNotFoundIsENOENT) {
  // A name without a slash that is not on PATH fails before any fork.
  Spawned child = spawnProcess({.program = "veltrano-no-such-program", .args = {"veltrano-no-such-program"},
                                .environment = childEnvironment()});
  EXPECT_EQ(child.error, ENOENT);
  // A name with a slash is not looked up, so this ENOENT comes from execve in the child through
  // the error pipe.
  child = spawnProcess({.program = "/nonexistent/program", .args = {"program"}, .environment = childEnvironment()});
  EXPECT_EQ(child.error, ENOENT);
}

// Appended, the inherited PATH would come first and win.
TEST(SpawnTest, EnvironmentChangesReplaceTheVariableOfTheirName) {
  auto environment = childEnvironment({"PATH=/veltrano-test"});
  // Exactly one PATH entry is left, and it is the change.
  auto paths = std::count_if(environment.begin(), environment.end(), [](const std::string& e) { return e.starts_with("PATH="); });
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "PATH=/veltrano-test"), 1);
}

// A child started to end with its parent dies when the parent is killed, though the thread that
// started it had ended long before (the kernel ties the parent-death signal to that thread).
TEST(SpawnTest, ChildEndsWhenItsParentIsKilled) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The parent's standard output is the pipe, from which the test reads the pid of the child it
  // started.
  Spawned parent = spawnProcess(
      {.program = SPAWN_TEST_PARENT, .args = {SPAWN_TEST_PARENT}, .environment = childEnvironment(), .output = out[1]});
  ::close(out[1]);
  ASSERT_EQ(parent.error, 0);
  char line[32] = {};
  pollfd readable{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
  ::close(out[0]);
  const pid_t child = std::stoi(line);
  // A pidfd turns readable when its process ends, so a zero-timeout poll tells whether the child
  // still lives.
  int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(childFd, 0) << "the child had ended before its parent: " << std::strerror(errno);
  pollfd ended{childFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << "the child ended with the thread that started it";

  ::kill(parent.pid, SIGKILL);
  ::waitpid(parent.pid, nullptr, 0);
  // After the parent is killed, the child's pidfd must turn readable within ten seconds.
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the child outlived its parent";
  ::kill(child, SIGKILL);  // a child that outlived its parent
  ::close(childFd);
}

}  // namespace
}  // namespace veltrano::platform
