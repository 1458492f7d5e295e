// The tun2socks child on Windows, played by cmd and the executor's test program.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "shadowsocks/process/child_process.h"

namespace veltrano::shadowsocks::process {
namespace {

using namespace std::chrono_literals;

// Lines and the exit description, as the callbacks deliver them.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::string exit;

  // The first callback is onExit and the second onLine, in ChildCallbacks' order. The exit wakes
  // waitExit through cv, while lines are only stored and are read after the child object is reset.
  ChildCallbacks callbacks() {
    return {[this](const std::string& e) {
              std::lock_guard lock(mu);
              exit = e;
              cv.notify_all();
            },
            [this](const std::string& line) {
              std::lock_guard lock(mu);
              lines.push_back(line);
            }};
  }
  // Waits at most 20 seconds and returns an empty string on timeout, which then fails the
  // comparison.
  std::string waitExit() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return !exit.empty(); });
    return exit;
  }
};

std::string cmd() {
  wchar_t dir[MAX_PATH] = {};
  GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring path = std::wstring(dir) + L"\\cmd.exe";
  // Each wide character is narrowed by plain conversion, one for one.
  return std::string(path.begin(), path.end());
}

TEST(WindowsChildProcess, LinesExitAndEnvironment) {
  // Each case runs cmd /c with its script and checks the delivered lines and the exit text. The
  // PATH case shows that an extra variable replaces the inherited one rather than being added
  // beside it.
  struct Case {
    const char* label;
    std::string script;
    std::vector<std::string> env;
    std::vector<std::string> lines;
    std::string exit;
  } cases[] = {
      {"lines without their CR LF", "echo one& echo two", {}, {"one", "two"}, "exit status 0"},
      {"exit code", "exit 3", {}, {}, "exit status 3"},
      {"the password through the environment", "echo %TUN2SOCKS_PASSWORD%", {"TUN2SOCKS_PASSWORD=s3cret"},
       {"s3cret"}, "exit status 0"},
      {"a variable of the same name replaced", "echo %PATH%", {"PATH=C:\\only"}, {"C:\\only"}, "exit status 0"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto child = ChildProcess::start(cmd(), {"/c", c.script}, c.env, seen.callbacks());
    ASSERT_TRUE(child) << c.label << ": " << child.error().text();
    EXPECT_EQ(seen.waitExit(), c.exit) << c.label;
    EXPECT_TRUE((*child)->waitFor(10s)) << c.label;
    child->reset();  // joins the reader: every line is in
    EXPECT_EQ(seen.lines, c.lines) << c.label;
  }
}

TEST(WindowsChildProcess, KillEndsAChildAndAnEndedChildIsNotKilledAgain) {
  Seen seen;
  // A child that would wait for a minute.
  auto child = ChildProcess::start(VELTRANO_TEST_CHILD, {"sleep"}, {}, seen.callbacks());
  ASSERT_TRUE(child) << child.error().text();
  // Not exiting within 100 ms shows the child still ran before terminate. On Windows terminate
  // ends it at once with code 1, and kill afterwards returns false.
  EXPECT_FALSE((*child)->waitFor(100ms));
  EXPECT_TRUE((*child)->terminate());
  EXPECT_TRUE((*child)->waitFor(10s));
  EXPECT_EQ(seen.waitExit(), "exit status 1");
  EXPECT_FALSE((*child)->kill()) << "it had exited";
}

TEST(WindowsChildProcess, AMissingProgramIsAnError) {
  auto child = ChildProcess::start("C:\\veltrano\\no-such-program.exe", {}, {}, {});
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().text().empty());
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
