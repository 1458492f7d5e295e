// Programs run without a console window, each in a job object of its own so that a kill also reaches what it
// started; standard output and standard error share one pipe.
#include <windows.h>

#include <mutex>
#include <optional>

#include "command_executor.h"
#include "core/text.h"
#include "paths.h"
#include "platform/win32_process.h"
#include "platform/win32_text.h"

namespace veltrano::platform {

namespace {

// An elevated run looks a bare program name up only in the system's own directories (System32, its Wbem
// folder and Windows PowerShell's), never in the working directory or the user's PATH.
std::optional<std::wstring> findSystemProgram(const std::wstring& name) {
  // A name that holds a separator or a drive colon is a path and is used as given, e.g. ".\\tool"
  // or "C:\\x\\tool.exe".
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring system(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  // GetSystemDirectoryW returns the length without the terminator, or the size it needs when the
  // buffer is too small. n >= size therefore means the path did not fit.
  if (n == 0 || n >= system.size()) return std::nullopt;
  system.resize(n);
  // A semicolon-separated list for SearchPathW, e.g.
  // C:\Windows\System32;C:\Windows\System32\Wbem;C:\Windows\System32\WindowsPowerShell\v1.0.
  std::wstring searchPath = system + L";" + system + L"\\Wbem;" + system + L"\\WindowsPowerShell\\v1.0";
  std::wstring found(MAX_PATH, L'\0');
  DWORD got =
      SearchPathW(searchPath.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (got == 0 || got >= found.size()) return std::nullopt;
  found.resize(got);
  return found;
}

class WindowsCommandExecutor final : public CommandExecutor {
 public:
  CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) override {
    if (args.empty()) return {"", core::Error("no command provided")};
    if (auto err = ctx.err()) return {"", *err};

    std::optional<std::wstring> program;
    // Only a privileged run resolves the program here; otherwise program stays empty.
    if (runningPrivileged()) {
      program = findSystemProgram(widen(args[0]));
      if (!program) return {"", notFound(args[0])};
    }

    auto [pipe, pipeError] = outputPipe();
    Handle input = nullInput();
    if (pipeError != ERROR_SUCCESS) return {"", startFailure(args[0], pipeError)};
    // A null handle means nullInput failed, and the reason is taken from the thread's last error.
    if (input.get() == nullptr) return {"", startFailure(args[0], GetLastError())};
    auto [started, startError] = startProcess(
        {.program = program, .args = args, .input = input.get(), .output = pipe.write.get(), .error = pipe.write.get()});
    if (startError != ERROR_SUCCESS) {
      // Both missing-file codes get the same not-found wording as a failed system lookup.
      if (startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND) return {"", notFound(args[0])};
      return {"", startFailure(args[0], startError)};
    }
    Handle& process = started.process;
    // Closing this process's write end lets the read end reach end of file once the program and
    // what it started close theirs.
    pipe.write.reset();
    input.reset();

    Handle& job = started.job;
    // Without a job object, a kill reaches only the process itself, not what it started.
    bool inJob = job.get() != nullptr;

    std::mutex killedMu;
    bool killed = false;
    // The lock is held while terminating, so the final check of killed cannot interleave with a
    // kill in progress.
    auto killOnEnd = ctx.onDone([&] {
      std::lock_guard lock(killedMu);
      killed = true;
      if (inJob) {
        TerminateJobObject(job.get(), 1);
      } else {
        TerminateProcess(process.get(), 1);
      }
    });

    std::string collected;
    readWhileRunning(pipe.read.get(), process.get(), [&](std::string_view chunk) { collected += chunk; });
    // Reading may stop before the process has fully ended, so this wait makes the exit code final.
    WaitForSingleObject(process.get(), INFINITE);
    // Cleared before process, job, killed and killedMu, which the callback captures, go out of
    // scope.
    killOnEnd = {};

    CommandOutput result{core::trimSpace(collected), std::nullopt};
    DWORD exitCode = 0;
    // If the exit code cannot be read, the system's error text becomes the run's error.
    if (!GetExitCodeProcess(process.get(), &exitCode)) {
      result.error = core::Error(systemErrorText(GetLastError()));
    } else if (exitCode != 0) {
      result.error = core::Error::format("exit status {}", exitCode);
    }
    std::lock_guard lock(killedMu);
    // Only a failed run is relabeled: "context canceled" or "context deadline exceeded" replaces
    // the exit status.
    if (killed && result.error) result.error = *ctx.err();
    return result;
  }

 private:
  static core::Error notFound(const std::string& name) {
    return core::Error::format("exec: \"{}\": executable file not found in %PATH%", name);
  }

  static core::Error startFailure(const std::string& name, DWORD code) {
    return core::Error::format("fork/exec {}: {}", name, systemErrorText(code));
  }
};

}  // namespace

std::shared_ptr<CommandExecutor> systemCommandExecutor() {
  // One executor is shared by the whole process; it keeps no state between runs.
  static auto executor = std::make_shared<WindowsCommandExecutor>();
  return executor;
}

}  // namespace veltrano::platform
