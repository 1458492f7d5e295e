/*
 * Tests the runner over a fake executor whose handler forwards to Timeline. Timeline records each
 * command's start and end, plays scripted outcomes and can hold the first command until the test
 * releases it. Holding the first command keeps the runner thread busy. Later requests then pile up
 * in the queue in a known order, and pendingCommands can be watched.
 */
#include "wireguard/process/command_runner.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/fake_command_executor.h"

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::Context;
using platform::FakeCommandExecutor;

// Records when each command started and finished; fails a command while `failures` says so.
struct Timeline {
  struct Run {
    std::string line;
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  std::vector<bool> outcomes;  // consumed in order: true = succeed; empty = succeed
  std::promise<void> firstStarted;
  std::shared_future<void> releaseFirst;

  CommandOutput run(const std::vector<std::string>& args) {
    Run r{platform::joinArgs(args), Clock::now(), {}};
    // Only tests that set releaseFirst block. runs is appended when a command ends, so with one
    // command at a time an empty runs marks the first command.
    if (releaseFirst.valid()) {
      bool first;
      {
        std::lock_guard lock(mu);
        first = runs.empty();
      }
      if (first) {
        firstStarted.set_value();
        releaseFirst.wait();
      }
    }
    bool ok = true;
    {
      std::lock_guard lock(mu);
      if (!outcomes.empty()) {
        ok = outcomes.front();
        outcomes.erase(outcomes.begin());
      }
      r.end = Clock::now();
      runs.push_back(r);
    }
    // The reply names the command, so tests can tell which reply answers which request.
    if (ok) return {"ok " + r.line, std::nullopt};
    return {"", core::Error("exit status 1")};
  }
};

class CommandRunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandExecutor> fake = std::make_shared<FakeCommandExecutor>();
  Timeline timeline;
  Context lifetime = Context::withCancel(Context::background());

  void SetUp() override {
    fake->setHandler([this](const Context&, const std::vector<std::string>& args) { return timeline.run(args); });
  }
  // Spins for at most 30 s and then asserts, so a condition that never comes true fails the test
  // instead of hanging it.
  static void waitUntil(const std::function<bool()>& cond) {
    auto until = Clock::now() + 30s;
    while (!cond() && Clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(cond());
  }
};

TEST_F(CommandRunnerTest, QueuedCommandsRunInArrivalOrderWithGap) {
  std::promise<void> release;
  timeline.releaseFirst = release.get_future().share();
  CommandRunner runner(fake, lifetime);
  std::vector<std::future<CommandOutput>> replies;
  replies.push_back(std::async(std::launch::async, [&] { return runner.runCommandWithRetry({"cmd", "1"}, true); }));
  // From here the first command occupies the runner thread.
  timeline.firstStarted.get_future().wait();
  // While the first runs, the next two wait in the queue in the order they were sent.
  for (int i = 2; i <= 3; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&, i] { return runner.runCommandWithRetry({"cmd", std::to_string(i)}, true); }));
    // Request i is seen in the queue before request i+1 is sent, which fixes the arrival order
    // checked below.
    waitUntil([&] { return runner.pendingCommands() == size_t(i - 1); });
  }
  release.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i].get().output, "ok cmd " + std::to_string(i + 1));
  ASSERT_EQ(timeline.runs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(timeline.runs[i].line, "cmd " + std::to_string(i + 1));
  // At least commandCooldown (50 ms by default) from one end to the next start.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(timeline.runs[i].start - timeline.runs[i - 1].end, 50ms);
  EXPECT_EQ(runner.errorCount(), 0);
}

// Traced for "third consecutive failure": command 0 fails (count 1) and its retry fails, then
// command 1 fails (count 2) and its retry fails. Command 2 fails (count 3) and is not retried,
// giving five runs and count 3. In "success resets the count", command 0 and its retry fail, then
// command 1 succeeds and sets the count back to 0.
TEST_F(CommandRunnerTest, RetryRules) {
  struct Case {
    const char* name;
    std::vector<bool> outcomes;  // per attempt
    int commands;                // queued one after another, each with retry set
    bool retry;
    size_t wantRuns;
    int32_t wantErrorCount;
    bool lastReplyOk;
  } cases[] = {
      {"fails then succeeds on retry", {false, true}, 1, true, 2, 1, true},
      {"no retry flag", {false}, 1, false, 1, 1, false},
      // Consecutive failures: the first two commands are retried, the third is run once.
      {"third consecutive failure", {false, false, false, false, false}, 3, true, 5, 3, false},
      {"success resets the count", {false, false, true}, 2, true, 3, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(timeline.mu);
      timeline.runs.clear();
      timeline.outcomes = c.outcomes;
    }
    // A new runner per case starts errorCount at 0; the fake and Timeline carry over, hence the
    // reset above.
    CommandRunner runner(fake, lifetime);
    CommandOutput last;
    for (int i = 0; i < c.commands; ++i) last = runner.runCommandWithRetry({"netsh", "x", std::to_string(i)}, c.retry);
    EXPECT_EQ(timeline.runs.size(), c.wantRuns);
    EXPECT_EQ(runner.errorCount(), c.wantErrorCount);
    EXPECT_EQ(!last.error.has_value(), c.lastReplyOk);
  }
  // The first retry comes 200 ms after the first failure.
  {
    std::lock_guard lock(timeline.mu);
    timeline.runs.clear();
    timeline.outcomes = {false, true};
  }
  CommandRunner runner(fake, lifetime);
  auto reply = runner.runCommandWithRetry({"route", "add"}, true);
  EXPECT_EQ(reply.output, "ok route add");
  ASSERT_EQ(timeline.runs.size(), 2u);
  // retryStep of 200 ms times one failure in a row.
  EXPECT_GE(timeline.runs[1].start - timeline.runs[0].end, 200ms);
}

TEST_F(CommandRunnerTest, FastShutdownSkipsGapAndRetry) {
  timeline.outcomes = {false};
  CommandRunner runner(fake, lifetime);
  runner.setFastShutdown(true);
  auto reply = runner.runCommandWithRetry({"route", "delete"}, true);
  EXPECT_TRUE(reply.error.has_value());
  // The failure comes back unretried, so the fake ran once.
  EXPECT_EQ(timeline.runs.size(), 1u);
}

TEST_F(CommandRunnerTest, AfterTheLifetimeEnds) {
  CommandRunner runner(fake, lifetime);
  // Cancelling the lifetime cancels the runner's own context, which also stops the runner thread,
  // so queued requests are never taken.
  lifetime.cancel();
  auto direct = runner.executeCommandDirect({"netsh", "show"});
  ASSERT_TRUE(direct.error.has_value());
  EXPECT_EQ(direct.error->text(), "command netsh show failed: context canceled");
  // The direct command is refused without reaching the fake's handler.
  EXPECT_TRUE(timeline.runs.empty());

  // Clean-up commands do not depend on the lifetime.
  EXPECT_EQ(runner.executeCleanupCommand({"route", "delete"}).output, "ok route delete");

  auto start = Clock::now();
  auto queued = runner.runCommandWithRetry({"netsh", "add"}, true);
  ASSERT_TRUE(queued.error.has_value());
  EXPECT_EQ(queued.error->text(), "command response timeout");
  // Waits out the full default responseTimeout.
  EXPECT_GE(Clock::now() - start, 13s);
}

TEST_F(CommandRunnerTest, FullQueueTimesOut) {
  std::promise<void> release;
  timeline.releaseFirst = release.get_future().share();
  CommandRunnerLimits limits;
  // Lowered so that the request finding the queue full fails quickly.
  limits.queueTimeout = 100ms;
  CommandRunner runner(fake, lifetime, limits);
  std::vector<std::future<CommandOutput>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return runner.runCommandWithRetry({"first"}, false); }));
  timeline.firstStarted.get_future().wait();
  for (int i = 0; i < 128; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return runner.runCommandWithRetry({"fill"}, false); }));
  }
  // The held first command plus 128 waiting requests fill the queue's capacity.
  waitUntil([&] { return runner.pendingCommands() == 128; });
  EXPECT_EQ(runner.runCommandWithRetry({"one", "more"}, false).error->text(), "command queue timeout");
  release.set_value();
  // Every request that waited in the queue must still get a successful reply once the first is
  // released.
  for (auto& w : waiting) EXPECT_FALSE(w.get().error.has_value());
}

}  // namespace
}  // namespace veltrano::wireguard::process
