/*
 * Runs a program through spawnProcess with standard input from /dev/null and with standard output
 * and error merged into one close-on-exec pipe. It reads that pipe until the child is done, then
 * turns the wait status into an error text. A Child object tracks the process, so a context-end
 * callback on another thread can kill its whole process group while the main path drains and
 * reaps. The mutex and the reaped_ flag keep that kill from reaching the pid once it has been
 * collected. When the context ended and the run failed, the context's error replaces the exit or
 * signal text.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "command_executor.h"
#include "core/text.h"
#include "paths.h"
#include "spawn.h"

namespace veltrano::platform {

namespace {

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

// The child runs in a process group of its own so that a kill also reaches what it started.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  void kill() {
    std::lock_guard lock(mu_);
    // A negative pid sends the signal to the process group pid_, so what the child started dies
    // too. The kill is skipped after reaping, when the pid may belong to another process.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  bool exited() {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused before reap().
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // The first wait uses WNOWAIT, so the child has ended but is still a zombie and keeps its pid.
  // reaped_ is set under the lock, and only then is the child collected. A concurrent kill()
  // therefore either runs while the pid is still held or sees reaped_ and does nothing.
  int reap() {
    int status = 0;
    {
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

class PosixCommandExecutor final : public CommandExecutor {
 public:
  CommandOutput run(const core::Context& ctx, const std::vector<std::string>& args) override {
    // An empty list names no program to run.
    if (args.empty()) return {"", core::Error("no command provided")};
    if (auto err = ctx.err()) return {"", *err};

    Pipe out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"", core::Error(core::errnoText(errno))};
    out.read = fds[0];
    out.write = fds[1];

    // The child reads an empty input, so a program that asks for input gets end of file instead of
    // blocking.
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) return {"", core::Error(core::errnoText(errno))};
    // A root run looks programs up only in kSystemPath, the one variable of its environment.
    Spawned spawned = spawnProcess(
        {.program = args[0], .args = args, .environment = childEnvironment(), .input = input, .output = out.write,
         .error = out.write});
    ::close(input);
    if (spawned.error != 0) {
      // ENOENT from spawning is reported with the wording for a program that is missing from
      // $PATH.
      if (spawned.error == ENOENT) {
        return {"", core::Error::format("exec: \"{}\": executable file not found in $PATH", args[0])};
      }
      return {"", core::Error::format("fork/exec {}: {}", args[0], core::errnoText(spawned.error))};
    }
    const pid_t pid = spawned.pid;
    // The parent must close its copy of the write end; otherwise the read end never reaches end of
    // file.
    close(out.write);
    out.write = -1;

    Child child(pid);
    bool killed = false;
    std::mutex killedMu;
    // The callback may run on another thread when ctx ends. killed records that the end of the run
    // came from the context.
    auto killOnEnd = ctx.onDone([&] {
      {
        std::lock_guard lock(killedMu);
        killed = true;
      }
      child.kill();
    });

    std::string collected = drain(out.read, child);
    int status = child.reap();
    // The registration is cleared after reaping, before child, killed and killedMu, which the
    // callback captures, go out of scope.
    killOnEnd = {};

    CommandOutput result{core::trimSpace(collected), std::nullopt};
    // Exit code 3 gives "exit status 3"; exit code 0 leaves error empty.
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0) result.error = core::Error::format("exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      result.error = core::Error::format("signal: {}", signalText(WTERMSIG(status)));
    }
    std::lock_guard lock(killedMu);
    // Only a failed run is relabeled with the context's error, e.g. "context canceled". A program
    // that exited 0 before the kill arrived keeps its success.
    if (killed && result.error) result.error = *ctx.err();
    return result;
  }

 private:
  static std::string signalText(int sig) {
    // SIGKILL reads as "killed". Other signals use the system's description with a lowercase first
    // letter, e.g. SIGTERM gives "terminated".
    if (sig == SIGKILL) return "killed";
    std::string s = strsignal(sig);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  }

  // Reads until end of file; stops early once the child has exited and the pipe is empty,
  // so a background grandchild that keeps the pipe open cannot hold the caller.
  static std::string drain(int fd, Child& child) {
    std::string out;
    char buf[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // With a 50 ms timeout, a child that has exited is noticed about that soon, even while a
      // grandchild holds the pipe open.
      int n = poll(&p, 1, 50);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          out.append(buf, static_cast<size_t>(got));
          continue;
        }
        // Zero bytes means end of file. A read error other than EINTR ends the drain with what was
        // collected so far.
        if (got == 0 || errno != EINTR) return out;
        continue;
      }
      if (n == 0 && child.exited()) {
        // Non-blocking reads take what is already buffered and stop at the first empty read,
        // instead of waiting on writers that remain.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t got;
        while ((got = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
        return out;
      }
    }
  }
};

}  // namespace

std::shared_ptr<CommandExecutor> systemCommandExecutor() {
  // One executor is shared by the whole process; it keeps no state between runs.
  static auto executor = std::make_shared<PosixCommandExecutor>();
  return executor;
}

}  // namespace veltrano::platform
