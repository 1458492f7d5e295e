#include "shadowsocks/process/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/command_executor.h"

extern char** environ;

namespace veltrano::shadowsocks::process {

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& extraEnv,
                                                                std::function<void(const std::string&)> onExit) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A root run gives the child only the system's PATH besides `extraEnv`: nothing the invoking
  // user set (LD_PRELOAD and the like) reaches a program with root's rights.
  static const std::string systemPath = "PATH=" + std::string(platform::kSystemPath);
  std::vector<char*> envp;
  if (::geteuid() == 0) {
    envp.push_back(const_cast<char*>(systemPath.c_str()));
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  for (const std::string& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (error != 0) return core::fail(core::errnoText(error));
  child->pid_ = pid;
  child->waiter_ = std::thread([raw = child.get(), onExit = std::move(onExit)]() mutable {
    raw->waitForExit(std::move(onExit));
  });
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
  signal(SIGKILL);
  if (waiter_.joinable()) waiter_.join();
}

bool ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (exited_) return false;
  ::kill(pid_, sig);
  return true;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return exitedCv_.wait_for(lock, timeout, [this] { return exited_; });
}

}  // namespace veltrano::shadowsocks::process
