/*
 * Runs a tunnel's system commands through an injected executor, either at once on the caller's
 * thread or through a thread started by the constructor. runCommandWithRetry queues a request that
 * carries a one-slot reply channel. processCommandsOptimized gathers requests into batches and
 * hands them to executeBatch, which runs them in order with a cooldown and an optional retry.
 * Every run passes through execute, which bounds it by commandTimeout and rewrites its error.
 */
#include "command_runner.h"

#include "core/duration.h"
#include "core/process_log.h"

namespace veltrano::wireguard::process {

using platform::joinArgs;

namespace {
constexpr size_t kBatchSize = 8;
}

CommandRunner::CommandRunner(std::shared_ptr<platform::CommandExecutor> executor, core::Context lifetime,
                             CommandRunnerLimits limits)
    : executor_(std::move(executor)), limits_(limits), ctx_(core::Context::withCancel(lifetime)) {
  runner_ = std::thread([this] { processCommandsOptimized(); });
}

CommandRunner::~CommandRunner() {
  // Cancelling first wakes the thread's receive, so the join below can return.
  ctx_.cancel();
  runner_.join();
}

CommandOutput CommandRunner::execute(const core::Context& parent, const std::vector<std::string>& args) {
  if (args.empty()) return {"", core::Error("no command provided")};
  core::Context cmdCtx = core::Context::withTimeout(parent, limits_.commandTimeout);
  CommandOutput ran = executor_->run(cmdCtx, args);
  cmdCtx.cancel();
  if (!ran.error) return ran;
  std::string joined = joinArgs(args);
  // Checked before the output, so a timed-out command reports the timeout even when it printed
  // something.
  if (ran.error->is(core::kDeadlineExceeded)) {
    return {ran.output, core::Error::format("command timed out after {}: {}",
                                            core::formatDuration(limits_.commandTimeout), joined)};
  }
  if (!ran.output.empty()) {
    return {ran.output, core::Error::format("command {} failed: {}", joined, ran.output)};
  }
  return {ran.output, core::wrap(fmt::format("command {} failed", joined), *ran.error)};
}

CommandOutput CommandRunner::executeCommandDirect(const std::vector<std::string>& args) {
  return execute(ctx_, args);
}

CommandOutput CommandRunner::executeCleanupCommand(const std::vector<std::string>& args) {
  return execute(core::Context::background(), args);
}

CommandOutput CommandRunner::runCommandWithRetry(const std::vector<std::string>& args, bool retry) {
  if (args.empty()) return {"", core::Error("no command provided")};
  auto mailbox = std::make_shared<core::Channel<CommandOutput>>(1);
  if (!commandQueue_.sendUntil(CommandRequest{args, mailbox, retry}, core::Clock::now() + limits_.queueTimeout)) {
    return {"", core::Error("command queue timeout")};
  }
  // If the runner thread has stopped, the request stays queued and the caller gives up after
  // responseTimeout.
  if (auto reply = mailbox->receiveUntil(core::Clock::now() + limits_.responseTimeout)) return std::move(*reply);
  return {"", core::Error("command response timeout")};
}

void CommandRunner::processCommandsOptimized() {
  std::vector<CommandRequest> batch;
  batch.reserve(kBatchSize);
  auto nextTick = core::Clock::now() + limits_.tick;
  while (!ctx_.done()) {
    auto request = commandQueue_.receiveUntil(ctx_, nextTick);
    if (request) batch.push_back(std::move(*request));
    if (ctx_.done()) break;
    if (request) {
      if (fastShutdown_.load() || batch.size() >= kBatchSize) {
        executeBatch(batch);
        batch.clear();
      }
    }
    auto now = core::Clock::now();
    if (now >= nextTick) {
      if (!batch.empty()) {
        executeBatch(batch);
        batch.clear();
      }
      // Like a ticker, ticks missed while a batch ran are dropped.
      nextTick += limits_.tick;
      // E.g. tick 50 ms, nextTick at t+50, and a batch that ran until t+180: t+100 has already
      // passed, so the next tick is t+230.
      if (nextTick <= now) nextTick = now + limits_.tick;
    }
  }
  if (!batch.empty()) executeBatch(batch);
}

void CommandRunner::executeBatch(std::vector<CommandRequest>& batch) {
  for (auto& request : batch) {
    if (!fastShutdown_.load()) {
      // lastCommandTime_ is set after each run, so the gap runs from one command's end to the next
      // one's start.
      auto ready = lastCommandTime_ + limits_.commandCooldown;
      // A sleep may end a little early (MinGW's rounds to whole milliseconds): sleep until it is reached.
      while (core::Clock::now() < ready) std::this_thread::sleep_until(ready);
    }
    CommandOutput reply = executeCommandDirect(request.args);
    lastCommandTime_ = core::Clock::now();
    if (reply.error) {
      int32_t n = errorCount_.fetch_add(1) + 1;
      core::plog::debug("Command failed",
                        {{"command", joinArgs(request.args)}, {"error", *reply.error}, {"error_count", n}});
      // errorCount_ counts failures in a row across commands, so only the first and second such
      // commands are retried, after 200 and 400 ms by default; the retry's outcome is not counted.
      if (!fastShutdown_.load() && request.retry && n < 3) {
        ctx_.waitFor(n * limits_.retryStep);
        reply = executeCommandDirect(request.args);
        lastCommandTime_ = core::Clock::now();
      }
    } else {
      errorCount_.store(0);
    }
    request.response->trySend(std::move(reply));
  }
}

}  // namespace veltrano::wireguard::process
