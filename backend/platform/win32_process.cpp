/*
 * Starts child processes with a quoted command line, no window, an explicit list of inheritable
 * handles and a job object, and reads their output. startProcess collects the distinct standard
 * handles into InheritedHandles and builds the command line with commandLine and quoteArgument. It
 * then creates the process suspended, places it in a job from ownJob and resumes it only after
 * that. outputPipe and nullInput make handles a caller can pass as the child's standard streams.
 * readWhileRunning drains the read end of such a pipe while the child runs.
 */
#include "win32_process.h"

#include <algorithm>

#include "platform/win32_text.h"

namespace veltrano::platform {

namespace {

// One argument as the C runtime's command-line parser (CommandLineToArgvW) reads it back: quoted when it
// holds white space or a quote, with backslashes doubled only before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  // Text with no white space and no quote passes unchanged; an empty argument must still become ""
  // or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    // Counts a run of backslashes first, because how many get written depends on what follows the
    // run.
    for (; it != arg.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == arg.end()) {
      // A trailing run is doubled because the closing quote follows it: `C:\My Dir\` becomes
      // `"C:\My Dir\\"`.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Before a quote, 2n+1 backslashes give n literal backslashes plus an escaped quote: `say
      // "hi"` becomes `"say \"hi\""`.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes that are not followed by a quote are literal and are kept as they are.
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
    // Arguments are separated by single spaces.
    if (!line.empty()) line.push_back(L' ');
    line += quoteArgument(widen(a));
  }
  return line;
}

// The handles a child may inherit: exactly its standard ones.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // This first call only reports the size the list needs, so its failure is expected.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    // If either step fails, ok_ stays false and list() returns null, which makes startProcess fail
    // with the last error.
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
  // Kept as a member because the attribute list refers to this array, and the array must live
  // until the list is deleted.
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// A job object holding only `process`; with `killOnClose` closing its last handle kills the process.
Handle ownJob(HANDLE process, bool killOnClose) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return job;
  if (killOnClose) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Returning an empty Handle closes the job that was just created.
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return Handle();
  }
  // The job is empty here as well. Without killOnClose, startProcess then goes on with no job.
  if (!AssignProcessToJobObject(job.get(), process)) return Handle();
  return job;
}

}  // namespace

std::pair<StartedProcess, DWORD> startProcess(const ProcessStart& start) {
  std::vector<HANDLE> inherited;
  // Null handles are skipped and a handle shared by several streams is listed once, for example
  // output and error on the same pipe.
  for (HANDLE h : {start.input, start.output, start.error}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  InheritedHandles handles(inherited);
  if (handles.list() == nullptr) return {StartedProcess{}, GetLastError()};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = start.input;
  startup.StartupInfo.hStdOutput = start.output;
  startup.StartupInfo.hStdError = start.error;
  startup.lpAttributeList = handles.list();

  // The command line is a mutable copy because CreateProcessW takes a writable buffer.
  std::wstring line = commandLine(start.args);
  std::wstring environment = start.environment.value_or(L"");
  PROCESS_INFORMATION info{};
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | start.flags;
  // Handle inheritance must be enabled for the handle list to apply; the list then limits it to
  // the given handles.
  if (!CreateProcessW(start.program ? start.program->c_str() : nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                      start.environment ? environment.data() : nullptr, nullptr, &startup.StartupInfo, &info)) {
    return {StartedProcess{}, GetLastError()};
  }
  StartedProcess started;
  *started.process.out() = info.hProcess;
  *started.thread.out() = info.hThread;
  started.id = info.dwProcessId;
  started.job = ownJob(started.process.get(), start.endWithThisProcess);
  // The last error is read before TerminateProcess can overwrite it. The child is still suspended,
  // so it ends without having run.
  if (started.job.get() == nullptr && start.endWithThisProcess) {
    DWORD error = GetLastError();
    TerminateProcess(started.process.get(), 1);
    return {StartedProcess{}, error};
  }
  // The thread is resumed only after the job assignment, as the comment above requires.
  ResumeThread(started.thread.get());
  return {std::move(started), ERROR_SUCCESS};
}

std::pair<OutputPipe, DWORD> outputPipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OutputPipe pipe;
  // Both ends are created inheritable; the next line removes inheritance from the read end, so
  // only the write end reaches the child.
  if (!CreatePipe(pipe.read.out(), pipe.write.out(), &inheritable, 0)) return {OutputPipe{}, GetLastError()};
  SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
  return {std::move(pipe), ERROR_SUCCESS};
}

Handle nullInput() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
}

void readWhileRunning(HANDLE pipe, HANDLE process, const std::function<void(std::string_view)>& onChunk) {
  char buf[16384];
  auto readAvailable = [&](DWORD available) {
    DWORD got = 0;
    // Reads no more than is available and no more than the buffer holds, so ReadFile returns
    // without blocking.
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) return false;
    onChunk(std::string_view(buf, got));
    return true;
  };
  for (;;) {
    DWORD available = 0;
    // A failed peek, such as a broken pipe once every writer has closed, ends the loop.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;  // all writers gone
    if (available > 0) {
      if (!readAvailable(available)) return;
      continue;
    }
    // With nothing to read, waits up to 50 ms for the process to exit before peeking again.
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) {
      // After the exit, drains what is left and returns, even if another process still holds the
      // write end.
      while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        if (!readAvailable(available)) return;
      }
      return;
    }
  }
}

}  // namespace veltrano::platform
