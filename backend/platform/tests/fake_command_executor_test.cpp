/*
 * Checks that the fake records every call in order and that, of the rules matching a line, the one
 * added last answers.
 */
#include "platform/tests/fake_command_executor.h"

#include <gtest/gtest.h>

namespace veltrano::platform {
namespace {

using core::Context;

TEST(FakeCommandExecutorTest, RecordsAndReplaysLatestMatchingRule) {
  FakeCommandExecutor fake;
  fake.on("route print", {"first", std::nullopt});
  fake.on("route print 0.0.0.0", {"second", core::Error("exit status 1")});
  // Both rules are prefixes of this line, and the one added second wins.
  EXPECT_EQ(fake.run(Context::background(), {"route", "print", "0.0.0.0"}).output, "second");
  EXPECT_EQ(fake.run(Context::background(), {"route", "print"}).output, "first");
  // No rule matches and no handler is set, so the reply is empty.
  EXPECT_EQ(fake.run(Context::background(), {"netsh", "x"}).output, "");
  EXPECT_EQ(fake.commandLines(), (std::vector<std::string>{"route print 0.0.0.0", "route print", "netsh x"}));
}

}  // namespace
}  // namespace veltrano::platform
