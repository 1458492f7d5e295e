#pragma once
// A CommandExecutor for tests: records every argument list and replays canned outputs.

#include <filesystem>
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
  // Answers with `fixture`'s content read from tests/fixtures/windows (trimmed), exit 0.
  void onFixture(std::string prefix, const std::string& fixture);
  // Decides every reply itself (rules still take precedence).
  void setHandler(Handler handler);

  std::vector<std::vector<std::string>> calls() const;
  // The recorded argument lists, each joined by blanks.
  std::vector<std::string> commandLines() const;
  void clearCalls();

  CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) override;

  static std::string join(const std::vector<std::string>& args);
  static std::string readFixture(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, CommandOutput>> rules_;
  Handler handler_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace veltrano::platform
