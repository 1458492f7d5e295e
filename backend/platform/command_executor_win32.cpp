// Programs run without a console window, each in a job object of its own so that a kill also reaches what it
// started; standard output and standard error share one pipe.
#include <windows.h>

#include <array>
#include <mutex>
#include <optional>

#include "command_executor.h"
#include "core/json_value.h"
#include "paths.h"
#include "platform/win32_text.h"

namespace veltrano::platform {

namespace {

// One argument as the C runtime's command-line parser (CommandLineToArgvW) reads it back: quoted when it
// holds white space or a quote, with backslashes doubled only before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    for (; it != arg.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArgument(widen(a));
  }
  return line;
}

// An elevated run looks a bare program name up only in the system's own directories (System32, its Wbem
// folder and Windows PowerShell's), never in the working directory or the user's PATH.
std::optional<std::wstring> findSystemProgram(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring system(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return std::nullopt;
  system.resize(n);
  std::wstring searchPath = system + L";" + system + L"\\Wbem;" + system + L"\\WindowsPowerShell\\v1.0";
  std::wstring found(MAX_PATH, L'\0');
  DWORD got =
      SearchPathW(searchPath.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (got == 0 || got >= found.size()) return std::nullopt;
  found.resize(got);
  return found;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// The handles a child may inherit: exactly its standard input and the output pipe.
class InheritedHandles {
 public:
  InheritedHandles(HANDLE input, HANDLE output) : handles_{input, output} {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return ok_ ? list_ : nullptr; }

 private:
  std::array<HANDLE, 2> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

class WindowsCommandExecutor final : public CommandExecutor {
 public:
  CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) override {
    if (args.empty()) return {"", core::Error("no command provided")};
    if (auto err = ctx.err()) return {"", *err};

    std::optional<std::wstring> program;
    if (runningAsRoot()) {
      program = findSystemProgram(widen(args[0]));
      if (!program) return {"", notFound(args[0])};
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) return {"", startError(args[0])};
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (input.get() == nullptr) return {"", startError(args[0])};
    InheritedHandles inherited(input.get(), writeEnd.get());
    if (inherited.list() == nullptr) return {"", startError(args[0])};

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = writeEnd.get();
    startup.lpAttributeList = inherited.list();

    std::wstring line = commandLine(args);
    PROCESS_INFORMATION info{};
    // Suspended until it is in its job, so that nothing it starts escapes a kill.
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(program ? program->c_str() : nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {"", notFound(args[0])};
      return {"", core::Error::format("fork/exec {}: {}", args[0], systemErrorText(code))};
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    writeEnd.reset();
    input.reset();

    Handle job(CreateJobObjectW(nullptr, nullptr));
    bool inJob = job.get() != nullptr && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());

    std::mutex killedMu;
    bool killed = false;
    auto killOnEnd = ctx.onDone([&] {
      std::lock_guard lock(killedMu);
      killed = true;
      if (inJob) {
        TerminateJobObject(job.get(), 1);
      } else {
        TerminateProcess(process.get(), 1);
      }
    });

    std::string collected = drain(readEnd.get(), process.get());
    WaitForSingleObject(process.get(), INFINITE);
    killOnEnd = {};

    CommandOutput result{core::trimSpace(collected), std::nullopt};
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) {
      result.error = core::Error(systemErrorText(GetLastError()));
    } else if (exitCode != 0) {
      result.error = core::Error::format("exit status {}", exitCode);
    }
    std::lock_guard lock(killedMu);
    if (killed && result.error) result.error = *ctx.err();
    return result;
  }

 private:
  static core::Error notFound(const std::string& name) {
    return core::Error::format("exec: \"{}\": executable file not found in %PATH%", name);
  }

  static core::Error startError(const std::string& name) {
    return core::Error::format("fork/exec {}: {}", name, systemErrorText(GetLastError()));
  }

  // Reads until every writer has closed the pipe; stops early once the program has exited and the pipe is
  // empty, so a background program it started that keeps the pipe open cannot hold the caller. Anonymous
  // pipes have no overlapped reads: the pipe is peeked between 50 ms waits.
  static std::string drain(HANDLE pipe, HANDLE process) {
    std::string out;
    char buf[16384];
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return out;  // all writers gone
      if (available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) return out;
        out.append(buf, got);
        continue;
      }
      if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) {
        while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
          DWORD got = 0;
          if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) break;
          out.append(buf, got);
        }
        return out;
      }
    }
  }
};

}  // namespace

std::shared_ptr<CommandExecutor> systemCommandExecutor() {
  static auto executor = std::make_shared<WindowsCommandExecutor>();
  return executor;
}

}  // namespace veltrano::platform
