/*
 * Starts the child through platform::spawnProcess and follows it with up to two threads: a waiter
 * that records the exit, and a reader that turns the child's output pipe into lines. The waiter
 * first waits with WNOWAIT, so the pid stays unreaped while exited_ is set under mu_, and it reaps
 * the pid only inside that lock. terminate and kill take the same lock and send no signal once
 * exited_ is set. The destructor kills, then joins both threads.
 */
#include "shadowsocks/process/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/spawn.h"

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
    // Hands out each complete line without its newline and keeps the rest. Bytes after the last
    // newline are still pending when the pipe closes and are not delivered.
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
  int output[2] = {-1, -1};
  // The pipe exists only when lines are wanted, and O_CLOEXEC keeps its ends out of other
  // children. Without onLine, both ends stay -1 and the closes below are skipped.
  if (callbacks.onLine && ::pipe2(output, O_CLOEXEC) != 0) return core::fail(core::errnoText(errno));
  // tun2socks carries the tunnel's traffic: it must not outlive the client, however the client ends.
  platform::Spawned spawned = platform::spawnProcess({.program = path,
                                                      .args = argumentList(path, args),
                                                      .environment = platform::childEnvironment(extraEnv),
                                                      .output = output[1],
                                                      .endWithThisProcess = true});
  // The parent closes its write end at once, so the reader sees end of file once the child's copy
  // is gone.
  if (output[1] >= 0) ::close(output[1]);
  if (spawned.error != 0) {
    if (output[0] >= 0) ::close(output[0]);
    return core::fail(core::errnoText(spawned.error));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = spawned.pid;
  // The waiter holds a raw pointer to the object; the destructor joins it before the object goes
  // away.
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
