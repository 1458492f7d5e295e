#pragma once
// Starting a program on Linux, the one way every part of the client does it: the child gets default
// signal dispositions, an empty signal mask and a process group of its own, whatever the thread that
// starts it had blocked or ignored, so a signal meant for the client's group never reaches it and a
// kill of its group reaches what it starts. A long-lived child can be tied to the client's life.

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrano::platform {

struct SpawnRequest {
  // The program file; a name without a slash is looked up on the PATH of `environment`.
  std::string program;
  // The whole argument list, argv[0] included.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries (see childEnvironment).
  std::vector<std::string> environment;
  // Descriptors the child gets as standard input, output and error; -1 leaves this process's own.
  int input = -1, output = -1, error = -1;
  // The child is killed when this process ends, however it ends (also when it is killed itself).
  bool endWithThisProcess = false;
};

struct Spawned {
  pid_t pid = -1;
  // The errno that kept the program from starting (ENOENT when it was not found); 0 when it started.
  int error = 0;
};

// Starts the program and returns once it runs it (or could not), never through a shell.
Spawned spawnProcess(const SpawnRequest& request);

// The environment a child gets: this process's own, except that a root run passes only the system's
// PATH (nothing the invoking user set, LD_PRELOAD and the like, reaches a program with root's
// rights); then each of `changes` ("NAME=value") replaces the variable of its name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes = {});

}  // namespace veltrano::platform
