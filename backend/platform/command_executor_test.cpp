#include "platform/command_executor.h"

#include <gtest/gtest.h>

#include "platform/fake_command_executor.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::Context;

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

TEST(PosixCommandExecutorTest, EndingContextKillsTheProgramAndItsChildren) {
  Context ctx = Context::withTimeout(Context::background(), 200ms);
  auto start = Clock::now();
  auto got = systemCommandExecutor()->run(ctx, {"sh", "-c", "sleep 30 & sleep 30; echo never"});
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context deadline exceeded");
}

TEST(PosixCommandExecutorTest, EndedContextRefusesToStart) {
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto got = systemCommandExecutor()->run(ctx, {"sh", "-c", "echo ran"});
  EXPECT_EQ(got.output, "");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context canceled");
}

TEST(FakeCommandExecutorTest, RecordsAndReplaysLatestMatchingRule) {
  FakeCommandExecutor fake;
  fake.on("route print", {"first", std::nullopt});
  fake.on("route print 0.0.0.0", {"second", core::Error("exit status 1")});
  EXPECT_EQ(fake.run(Context::background(), {"route", "print", "0.0.0.0"}).output, "second");
  EXPECT_EQ(fake.run(Context::background(), {"route", "print"}).output, "first");
  EXPECT_EQ(fake.run(Context::background(), {"netsh", "x"}).output, "");
  EXPECT_EQ(fake.commandLines(), (std::vector<std::string>{"route print 0.0.0.0", "route print", "netsh x"}));
}

}  // namespace
}  // namespace veltrano::platform
