#include "paths.h"

#include <cstdlib>
#include <system_error>

namespace veltrano::platform {

namespace fs = std::filesystem;

bool isDevelopmentRun() {
  if (const char* dev = std::getenv("VELTRANO_DEV"); dev != nullptr && *dev != '\0') return true;
  auto exe = executablePath();
  if (!exe) return false;
  // build/bin/veltrano or build/tests/x_test: the build tree's root holds CMakeCache.txt.
  std::error_code ec;
  return fs::exists(exe->parent_path().parent_path() / "CMakeCache.txt", ec);
}

}  // namespace veltrano::platform
