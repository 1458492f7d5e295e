#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ranges>
#include <string_view>
#include <thread>

#include "platform/command_executor.h"
#include "platform/paths.h"

extern char** environ;

namespace veltrano::platform {

namespace {

std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The executable `name` means on `path`; a name with a slash is taken as it is.
std::optional<std::string> findProgram(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  for (auto dir : std::views::split(path, ':')) {
    std::string candidate = std::string(std::string_view(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string_view pathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (variableName(entry) == "PATH") return std::string_view(entry).substr(5);
  }
  return "/bin:/usr/bin";  // what the C library searches when PATH is unset
}

// What the child does between fork and exec: only async-signal-safe calls, on memory prepared before
// the fork. Signals were blocked across the fork, so no handler of this process runs in the child
// before the dispositions are back to their defaults.
[[noreturn]] void becomeProgram(const char* program, char* const* argv, char* const* envp, const int (&stdio)[3],
                                pid_t parent, bool endWithParent, int errorPipe) {
  if (endWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request took effect: nothing would signal then.
    if (::getppid() != parent) ::_exit(127);
  }
  ::setpgid(0, 0);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);  // SIGKILL, SIGSTOP: refused, fine
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool ready = true;
  for (int fd = 0; fd < 3 && ready; ++fd) ready = stdio[fd] < 0 || ::dup2(stdio[fd], fd) >= 0;
  if (ready) ::execve(program, argv, envp);
  int error = errno;
  while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

Spawned forkAndExec(const std::string& program, const SpawnRequest& request) {
  std::vector<char*> argv, envp;
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int stdio[3] = {request.input, request.output, request.error};

  // Closed on exec: end of file here means the program runs; an errno means it could not.
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return {.error = errno};
  const pid_t parent = ::getpid();
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errorPipe[0]);
    becomeProgram(program.c_str(), argv.data(), envp.data(), stdio, parent, request.endWithThisProcess, errorPipe[1]);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return {.error = forkError};
  }
  int execError = 0;
  ssize_t got;
  while ((got = ::read(errorPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(errorPipe[0]);
  if (got <= 0) return {.pid = pid};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {.error = execError};
}

// The kernel sends the parent-death signal when the thread that forked the child ends, not the
// process: a child tied to this process's life is forked on a thread that lives as long as it does.
class LifelongSpawner {
 public:
  Spawned run(std::function<Spawned()> job) {
    std::packaged_task<Spawned()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

  static LifelongSpawner& instance() {
    // Never destroyed: its thread is still waiting when the process exits.
    static LifelongSpawner* spawner = new LifelongSpawner();
    return *spawner;
  }

 private:
  // The thread starts with every signal blocked: the process's signals are for its other threads.
  LifelongSpawner() {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { serve(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void serve() {
    for (;;) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.erase(queue_.begin());
      lock.unlock();
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::packaged_task<Spawned()>> queue_;  // guarded by mu_
};

}  // namespace

Spawned spawnProcess(const SpawnRequest& request) {
  if (request.args.empty()) return {.error = EINVAL};
  auto program = findProgram(request.program, pathOf(request.environment));
  if (!program) return {.error = ENOENT};
  if (!request.endWithThisProcess) return forkAndExec(*program, request);
  return LifelongSpawner::instance().run([&] { return forkAndExec(*program, request); });
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  if (runningPrivileged()) {
    environment.push_back("PATH=" + std::string(kSystemPath));
  } else {
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  }
  for (const std::string& change : changes) {
    std::erase_if(environment, [&](const std::string& old) { return variableName(old) == variableName(change); });
    environment.push_back(change);
  }
  return environment;
}

}  // namespace veltrano::platform
