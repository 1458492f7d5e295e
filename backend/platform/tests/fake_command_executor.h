#pragma once
// A CommandExecutor for tests: records every argument list and replays canned outputs.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_executor.h"

namespace veltrano::platform {

class FakeCommandExecutor final : public CommandExecutor {
 public:
  using Handler = std::function<CommandOutput(const core::Context&, const std::vector<std::string>&)>;

  // Answers argument lists whose words joined by blanks start with `prefix`; the rule added
  // last wins. Unmatched commands succeed with no output.
  void on(std::string prefix, CommandOutput reply);
  // Decides every reply itself (rules still take precedence).
  void setHandler(Handler handler);

  std::vector<std::vector<std::string>> calls() const;
  // The recorded argument lists, each joined by blanks.
  std::vector<std::string> commandLines() const;
  void clearCalls();

  CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, CommandOutput>> rules_;
  Handler handler_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace veltrano::platform
