// The runner over the system's executor, with POSIX programs.
#include <gtest/gtest.h>

#include "platform/command_executor.h"
#include "wireguard/process/command_runner.h"

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::Context;

// Covers the error shapes of execute: printed output replacing the executor's error (trimmed, as
// the expected output shows), the bare executor error wrapped, and a missing program. Empty
// arguments are refused before reaching the executor.
TEST(CommandRunnerDirectTest, FailureTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo '  access denied ' >&2; exit 2"}, "access denied",
       "command sh -c echo '  access denied ' >&2; exit 2 failed: access denied"},
      {{"false"}, "", "command false failed: exit status 1"},
      {{}, "", "no command provided"},
      {{"veltrano-missing-tool", "a"}, "",
       "command veltrano-missing-tool a failed: exec: \"veltrano-missing-tool\": executable file not found in $PATH"},
  };
  CommandRunner runner(platform::systemCommandExecutor(), Context::background());
  for (const auto& c : cases) {
    auto got = runner.executeCommandDirect(c.args);
    EXPECT_EQ(got.output, c.output);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text(), c.error);
  }
  // Checked before queueing, so this returns at once without involving the runner thread.
  EXPECT_EQ(runner.runCommandWithRetry({}, true).error->text(), "no command provided");
}

TEST(CommandRunnerDirectTest, CommandOverEightSecondsIsKilled) {
  CommandRunner runner(platform::systemCommandExecutor(), Context::background());
  auto start = Clock::now();
  auto got = runner.executeCommandDirect({"sleep", "30"});
  auto took = Clock::now() - start;
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text(), "command timed out after 8s: sleep 30");
  EXPECT_GE(took, 8s);
  // The upper bound leaves time for the killed process to end after the 8 s default.
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace veltrano::wireguard::process
