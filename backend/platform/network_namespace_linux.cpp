/*
 * Compares the device and inode of this process's network namespace with those of PID 1; a failed
 * stat of either answers false.
 */
#include "network_namespace.h"

#include <sys/stat.h>

namespace veltrano::platform {

bool inInitialNetworkNamespace() {
  struct stat own{}, init{};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino == init.st_ino && own.st_dev == init.st_dev;
}

}  // namespace veltrano::platform
