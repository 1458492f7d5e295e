#pragma once
// The per-tunnel command runner: every system command of a tunnel runs either at once on the
// caller's thread (executeCommandDirect) or through the runner task, one at a time with a gap
// between commands and one optional retry (runCommandWithRetry).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "platform/command_executor.h"

namespace veltrano::wireguard::process {

using platform::CommandOutput;

struct CommandRunnerLimits {
  std::chrono::milliseconds commandTimeout{8000};
  std::chrono::milliseconds queueTimeout{5000};
  std::chrono::milliseconds responseTimeout{13000};
  std::chrono::milliseconds commandCooldown{50};
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds retryStep{200};
};

class CommandRunner {
 public:
  // Starts the runner task, which lives until `lifetime` ends or the runner is destroyed.
  CommandRunner(std::shared_ptr<platform::CommandExecutor> executor, core::Context lifetime,
                CommandRunnerLimits limits = {});
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs now, tied to the lifetime: killed when it ends, refused after it ended.
  CommandOutput executeCommandDirect(const std::vector<std::string>& args);
  // Runs now for clean-up: independent of the lifetime, so it works after the tunnel stopped.
  CommandOutput executeCleanupCommand(const std::vector<std::string>& args);
  // Queues the command for the runner task and waits for its reply.
  CommandOutput runCommandWithRetry(const std::vector<std::string>& args, bool retry);

  int32_t errorCount() const { return errorCount_.load(); }
  void resetErrorCount() { errorCount_.store(0); }
  // Set by clean-up: queued commands run as they arrive, without gap and without retry.
  void setFastShutdown(bool on) { fastShutdown_.store(on); }
  bool fastShutdown() const { return fastShutdown_.load(); }
  // Requests waiting in the queue, not yet taken by the runner task.
  size_t pendingCommands() const { return commandQueue_.size(); }

 private:
  struct CommandRequest {
    std::vector<std::string> args;
    std::shared_ptr<core::Channel<CommandOutput>> response;
    bool retry;
  };

  CommandOutput execute(const core::Context& parent, const std::vector<std::string>& args);
  void processCommandsOptimized();
  void executeBatch(std::vector<CommandRequest>& batch);

  const std::shared_ptr<platform::CommandExecutor> executor_;
  const CommandRunnerLimits limits_;
  const core::Context ctx_;
  core::Channel<CommandRequest> commandQueue_{128};
  core::Clock::time_point lastCommandTime_{};  // runner task only
  std::atomic<int32_t> errorCount_{0};
  std::atomic<bool> fastShutdown_{false};
  std::thread runner_;
};

}  // namespace veltrano::wireguard::process
