/*
 * Windows side of ChildProcess. It builds a sorted environment block in which the extra variables
 * replace same-named ones. It starts the child with null input, an inheritable copy of the
 * parent's standard error, and either a pipe or the parent's standard output, then takes over the
 * process and job handles. A waiter thread blocks on the process handle and records the exit under
 * mu_. When onLine is set, a reader thread splits the pipe's output into lines without CR LF. kill
 * and terminate both call TerminateProcess, and only while exited_ is unset.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/win32_process.h"
#include "platform/win32_text.h"
#include "shadowsocks/process/child_process.h"

namespace veltrano::shadowsocks::process {

namespace {

// The search for '=' starts at index 1, so an entry beginning with '=' keeps that character in its
// name; "PATH=C:\only" gives "PATH".
std::wstring variableName(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); }

bool sameName(const std::wstring& a, const std::wstring& b) {
  // ranges::equal also compares lengths, so "PATH" and "PATHX" differ, while letters match
  // regardless of case.
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with `extra` added, an entry of the same name replaced; sorted by name
// without regard to case, as Windows keeps environment blocks.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& e : extra) {
    std::wstring entry = platform::widen(e);
    // Removes every existing entry with the same name regardless of case, so "Path" is replaced by
    // "PATH=C:\only"; a later extra also replaces an earlier one.
    std::erase_if(entries, [&](const std::wstring& old) { return sameName(variableName(old), variableName(entry)); });
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, [](const std::wstring& a, const std::wstring& b) {
    return std::ranges::lexicographical_compare(variableName(a), variableName(b), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // The block ends with an empty string, that is, two nulls after the last entry.
  out.push_back(L'\0');
  return out;
}

// An inheritable copy of one of this process's standard handles; empty when it has none.
platform::Handle inheritableStandardHandle(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  // A missing or invalid handle, or a failed duplication, gives an empty Handle rather than an
  // error, so the child starts anyway.
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return platform::Handle();
  }
  return platform::Handle(copy);
}

void readLines(platform::Handle pipe, HANDLE process, const std::function<void(const std::string&)>& onLine) {
  std::string pending;
  platform::readWhileRunning(pipe.get(), process, [&](std::string_view chunk) {
    pending.append(chunk);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      // Console output ends lines with CR LF, so the CR before the newline is dropped and
      // "one\r\n" gives "one".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
    }
  });
}

}  // namespace

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& extraEnv,
                                                                ChildCallbacks callbacks) {
  platform::Handle input = platform::nullInput();
  platform::Handle error = inheritableStandardHandle(STD_ERROR_HANDLE);
  platform::OutputPipe pipe;
  platform::Handle output;
  if (callbacks.onLine) {
    auto [made, code] = platform::outputPipe();
    if (code != ERROR_SUCCESS) return core::fail(platform::systemErrorText(code));
    pipe = std::move(made);
  } else {
    output = inheritableStandardHandle(STD_OUTPUT_HANDLE);
  }
  auto [started, code] = platform::startProcess({.program = platform::widen(path),
                                                 .args = argumentList(path, args),
                                                 .input = input.get(),
                                                 .output = callbacks.onLine ? pipe.write.get() : output.get(),
                                                 .error = error.get(),
                                                 // No console at all: nothing (no console host) outlives
                                                 // the child holding its standard handles.
                                                 .flags = DETACHED_PROCESS,
                                                 .environment = environmentBlock(extraEnv),
                                                 .endWithThisProcess = true});
  if (code != ERROR_SUCCESS) return core::fail(platform::systemErrorText(code));
  // Closes the parent's copy of the write end; from here only the child holds it.
  pipe.write.reset();

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // The raw handles move into the object, and clearing the wrappers through out() keeps them from
  // closing what the destructor closes.
  child->process_ = started.process.get();
  *started.process.out() = nullptr;  // owned by the child object from here on
  child->job_ = started.job.get();
  *started.job.out() = nullptr;
  child->waiter_ = std::thread([raw = child.get(), onExit = std::move(callbacks.onExit)]() mutable {
    raw->waitForExit(std::move(onExit));
  });
  if (callbacks.onLine) {
    // The process handle outlives the reader: the destructor joins it before closing the handle.
    child->reader_ = std::thread([read = std::move(pipe.read), process = child->process_,
                                  onLine = std::move(callbacks.onLine)]() mutable {
      readLines(std::move(read), process, onLine);
    });
  }
  return child;
}

void ChildProcess::waitForExit(std::function<void(const std::string&)> onExit) {
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  exitedCv_.notify_all();
  // Always reported as an exit status, including after TerminateProcess, which leaves code 1.
  if (onExit) onExit("exit status " + std::to_string(code));
}

ChildProcess::~ChildProcess() {
  kill();
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
  if (process_ != nullptr) CloseHandle(process_);
  if (job_ != nullptr) CloseHandle(job_);
}

// A console program without a console has no gentler way to be asked to end.
bool ChildProcess::terminate() { return kill(); }

bool ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (exited_) return false;
  TerminateProcess(process_, 1);
  return true;
}

}  // namespace veltrano::shadowsocks::process
