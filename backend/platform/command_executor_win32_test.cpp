/*
 * Runs the Windows system executor against cmd and a helper program built next to the test binary.
 * The helper's first argument picks what it does: print, echo its arguments, write large output,
 * report its window mode, spawn a child, or sleep. The cases check that output is merged and
 * trimmed, that each argument arrives exactly despite command-line quoting, the not-found message,
 * a hidden window, and that ending a context kills the program and its child. The context can end
 * by cancellation or by a deadline.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/command_executor.h"
#include "platform/paths.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Clock;
using core::Context;

// The helper program built beside this test.
std::string child() { return (executablePath().value().parent_path() / "command_executor_test_child.exe").string(); }

// Output is trimmed only at its ends, so " out\n" and "err\n" become "out\nerr". In the args case
// each received argument, even an empty one, appears followed by "|", and "%PATH%" stays
// unexpanded.
TEST(WindowsCommandExecutorTest, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: success
  } cases[] = {
      {{"cmd", "/c", "echo out"}, "out", ""},
      {{"cmd", "/c", "exit 3"}, "", "exit status 3"},
      {{child(), "print", " out\n", "err\n", "0"}, "out\nerr", ""},
      {{child(), "print", "boom", "", "3"}, "boom", "exit status 3"},
      // Each argument arrives as it was given: blanks, quotes, backslashes, empty.
      {{child(), "args", "a b", "\"q\"", "back\\\\slash\\", "tail\\ \\\"x", "", "%PATH%"},
       "a b|\"q\"|back\\\\slash\\|tail\\ \\\"x||%PATH%|", ""},
      {{"veltrano-no-such-program"}, "", "exec: \"veltrano-no-such-program\": executable file not found in %PATH%"},
  };
  auto exec = systemCommandExecutor();
  for (const auto& c : cases) {
    CommandOutput got = exec->run(Context::background(), c.args);
    EXPECT_EQ(got.output, c.output) << joinArgs(c.args);
    EXPECT_EQ(got.error ? got.error->text() : "", c.error) << joinArgs(c.args);
  }
}

TEST(WindowsCommandExecutorTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // The helper's "big" mode is expected to give 8 MiB in total across both streams.
  auto got = systemCommandExecutor()->run(Context::background(), {child(), "big"});
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.output.size(), 8u * 1024 * 1024);
}

TEST(WindowsCommandExecutorTest, ProgramsStartWithTheirWindowHidden) {
  auto got = systemCommandExecutor()->run(Context::background(), {child(), "startup"});
  ASSERT_FALSE(got.error) << got.error->text();
  // The helper reports the window settings it started with; the show mode must equal SW_HIDE.
  EXPECT_EQ(got.output, "show=1 " + std::to_string(SW_HIDE));
}

// Waits up to `limit` for process `pid` to end; true once it has.
bool endsWithin(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has that id, which counts as
  // already ended.
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // gone already
  bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST(WindowsCommandExecutorTest, EndingContextKillsTheProgramAndWhatItStarted) {
  fs::path pidFile = fs::temp_directory_path() / fmt::format("veltrano-exec-{}.pid", GetCurrentProcessId());
  fs::remove(pidFile);
  Context ctx = Context::withCancel(Context::background());
  CommandOutput got;
  std::thread runner([&] { got = systemCommandExecutor()->run(ctx, {child(), "spawn", pidFile.string()}); });
  // The context ends only once the program has started its own child and named it.
  DWORD background = 0;
  // Polls every 20 ms for up to 20 s. in.good() after getline requires a newline-ended line, so a
  // half-written pid is not parsed.
  for (auto until = Clock::now() + 20s; background == 0 && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(pidFile);
    std::string line;
    if (std::getline(in, line) && in.good()) background = static_cast<DWORD>(std::stoul(line));
  }
  ASSERT_NE(background, 0u) << "the program never started its child";
  auto start = Clock::now();
  ctx.cancel();
  runner.join();
  fs::remove(pidFile);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context canceled");
  EXPECT_TRUE(endsWithin(background, 10s)) << "the program's child " << background << " still runs";
}

TEST(WindowsCommandExecutorTest, DeadlineKillsALongProgram) {
  // The deadline passes after 300 ms, so the error must be the deadline's text, not "context
  // canceled".
  Context ctx = Context::withTimeout(Context::background(), 300ms);
  auto start = Clock::now();
  auto got = systemCommandExecutor()->run(ctx, {child(), "sleep"});
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context deadline exceeded");
}

}  // namespace
}  // namespace veltrano::platform
