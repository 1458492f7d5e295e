// What the system's executor does alike on every platform.
#include <gtest/gtest.h>

#include "platform/command_executor.h"

namespace veltrano::platform {
namespace {

#if defined(_WIN32)
// cmd /c hands the rest to the Windows command interpreter. Either program prints "ran" if it is
// ever started.
const std::vector<std::string> kEcho = {"cmd", "/c", "echo ran"};
#else
const std::vector<std::string> kEcho = {"sh", "-c", "echo ran"};
#endif

// The context is canceled before run is called, so nothing may start. The result must carry the
// context's own error text and no output.
TEST(SystemCommandExecutorTest, EndedContextRefusesToStart) {
  core::Context ctx = core::Context::withCancel(core::Context::background());
  ctx.cancel();
  auto got = systemCommandExecutor()->run(ctx, kEcho);
  EXPECT_EQ(got.output, "");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context canceled");
}

}  // namespace
}  // namespace veltrano::platform
