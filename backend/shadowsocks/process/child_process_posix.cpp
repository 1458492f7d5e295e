#include "shadowsocks/process/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/command_executor.h"
#include "platform/paths.h"

extern char** environ;

namespace veltrano::shadowsocks::process {

namespace {

void readLines(int fd, const std::function<void(const std::string&)>& onLine) {
  std::string pending;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      onLine(pending.substr(0, end));
    }
  }
  ::close(fd);
}

}  // namespace

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& extraEnv,
                                                                ChildCallbacks callbacks) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A privileged run gives the child only the system's PATH besides `extraEnv`: nothing the invoking
  // user set (LD_PRELOAD and the like) reaches a program with its rights.
  static const std::string systemPath = "PATH=" + std::string(platform::kSystemPath);
  std::vector<char*> envp;
  if (platform::runningPrivileged()) {
    envp.push_back(const_cast<char*>(systemPath.c_str()));
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  for (const std::string& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int output[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (callbacks.onLine) {
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return core::fail(core::errnoText(errno));
    }
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (output[1] >= 0) ::close(output[1]);
  if (error != 0) {
    if (output[0] >= 0) ::close(output[0]);
    return core::fail(core::errnoText(error));
  }
  child->pid_ = pid;
  child->waiter_ = std::thread([raw = child.get(), onExit = std::move(callbacks.onExit)]() mutable {
    raw->waitForExit(std::move(onExit));
  });
  if (callbacks.onLine) {
    child->reader_ = std::thread([fd = output[0], onLine = std::move(callbacks.onLine)] { readLines(fd, onLine); });
  }
  return child;
}

void ChildProcess::waitForExit(std::function<void(const std::string&)> onExit) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  exitedCv_.notify_all();
  if (onExit) {
    onExit(info.si_code == CLD_EXITED ? "exit status " + std::to_string(info.si_status)
                                      : "signal " + std::to_string(info.si_status));
  }
}

ChildProcess::~ChildProcess() {
  kill();
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
}

namespace {

bool signalUnlessExited(std::mutex& mu, const bool& exited, pid_t pid, int sig) {
  std::lock_guard lock(mu);
  if (exited) return false;
  ::kill(pid, sig);
  return true;
}

}  // namespace

bool ChildProcess::terminate() { return signalUnlessExited(mu_, exited_, pid_, SIGTERM); }

bool ChildProcess::kill() { return signalUnlessExited(mu_, exited_, pid_, SIGKILL); }

}  // namespace veltrano::shadowsocks::process
