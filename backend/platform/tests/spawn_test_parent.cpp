// Test program: starts `sleep 60` to end with this process, from a thread that ends before this
// program goes on, prints the sleep's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/spawn.h"

int main() {
  veltrano::platform::Spawned spawned;
  std::thread([&] {
    spawned = veltrano::platform::spawnProcess({.program = "/bin/sleep",
                                                .args = {"sleep", "60"},
                                                .environment = veltrano::platform::childEnvironment(),
                                                .endWithThisProcess = true});
  }).join();
  if (spawned.error != 0) return 1;
  std::printf("%d\n", static_cast<int>(spawned.pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
