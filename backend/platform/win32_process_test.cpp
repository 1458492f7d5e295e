#include "platform/win32_process.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/win32_text.h"

namespace veltrano::platform {
namespace {

// A program started to end with this process ends when the last handle to its job closes, which
// is what happens to it when this process ends, however it ends.
TEST(Win32ProcessTest, ProgramThatEndsWithThisProcessEndsWithItsJob) {
  const std::string child = (executablePath().value().parent_path() / "command_executor_test_child.exe").string();
  Handle input = nullInput();
  auto [started, code] = startProcess(
      {.program = widen(child), .args = {child, "sleep"}, .input = input.get(), .endWithThisProcess = true});
  ASSERT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << systemErrorText(code);
  ASSERT_NE(started.job.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "not running";
  started.job.reset();
  EXPECT_EQ(WaitForSingleObject(started.process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace veltrano::platform
