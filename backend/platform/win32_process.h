#pragma once
// Starting a program on Windows: its command line quoted argument by argument, no console window,
// exactly the given standard handles inherited, and a job object of its own.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrano::platform {

// A handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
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
  HANDLE h_ = nullptr;
};

struct StartedProcess {
  Handle process;
  Handle thread;
  // The job object the process runs in, its own, so that ending the job also ends what it started;
  // empty when the system refused one and the process did not ask to end with this one.
  Handle job;
  DWORD id = 0;
};

struct ProcessStart {
  // The program file; without it the system looks args[0] up as CreateProcess does.
  std::optional<std::wstring> program;
  std::vector<std::string> args;
  // Inheritable standard handles of the child.
  HANDLE input = nullptr, output = nullptr, error = nullptr;
  // Added to CREATE_NO_WINDOW (DETACHED_PROCESS gives no console at all).
  DWORD flags = 0;
  // A whole environment block ("NAME=value" entries, each ending in a zero, then a zero); without it
  // the child gets this process's environment.
  std::optional<std::wstring> environment;
  // The process (and what it starts) is killed when the last handle to its job closes: when the
  // caller drops `StartedProcess::job`, or when this process ends by any means. Without a job the
  // start fails.
  bool endWithThisProcess = false;
};

// Fails with the system's error code.
std::pair<StartedProcess, DWORD> startProcess(const ProcessStart& start);

// The pipe a child writes into and this process reads from; only the write end is inheritable.
struct OutputPipe {
  Handle read, write;
};
std::pair<OutputPipe, DWORD> outputPipe();

// The NUL device, readable and inheritable, as a child's standard input.
Handle nullInput();

// Reads `pipe` until every writer has closed it, or until `process` has exited and the pipe is
// empty: a program it started (or the console host Windows gives it) may keep the pipe open. Each
// chunk read goes to `onChunk`. Anonymous pipes have no overlapped reads, so the pipe is peeked
// between waits of up to 50 ms on the process.
void readWhileRunning(HANDLE pipe, HANDLE process, const std::function<void(std::string_view)>& onChunk);

}  // namespace veltrano::platform
