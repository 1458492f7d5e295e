#pragma once
// Running a program with a fixed argument list, never through a shell.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::platform {

struct CommandOutput {
  // Standard output and standard error together, trimmed of surrounding white space.
  std::string output;
  // Why the run failed: the program could not be started, it exited non-zero ("exit status 2"),
  // it was killed ("signal: killed"), or the context had ended before it started (the context's error).
  std::optional<core::Error> error;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs args[0] with args[1...] as separate arguments and waits for it. When `ctx` ends
  // first, the program is killed; a context that has already ended refuses the run.
  // Run as root, a program is looked up only in the system's directories (/usr/local/sbin,
  // /usr/local/bin, /usr/sbin, /usr/bin, /sbin, /bin) and gets only that PATH as its environment;
  // an elevated run on Windows looks it up only in System32, System32\Wbem and Windows
  // PowerShell's directory.
  virtual CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) = 0;
};

// The system's own program directories: a root run looks programs up only there and gives them
// this one variable as their whole environment.
inline constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The argument list joined by single blanks, as commands are shown in messages.
std::string joinArgs(const std::vector<std::string>& args);

// The executor of this platform: spawnProcess (platform/spawn.h) on Linux; on Windows CreateProcess with no console
// window, the program in a job object of its own.
std::shared_ptr<CommandExecutor> systemCommandExecutor();

}  // namespace veltrano::platform
