#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace veltrano::platform {

namespace fs = std::filesystem;

core::Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::Error(ec.message()));
  return p;
}

core::Result<fs::path> dataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "veltrano";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr) home = pw->pw_dir;
  }
  if (home == nullptr || *home == '\0') return core::fail("no home directory");
  return fs::path(home) / ".local" / "share" / "veltrano";
}

bool isDevelopmentRun() {
  if (const char* dev = std::getenv("VELTRANO_DEV"); dev != nullptr && *dev != '\0') return true;
  auto exe = executablePath();
  if (!exe) return false;
  // build/bin/veltrano or build/tests/x_test: the build tree's root holds CMakeCache.txt.
  std::error_code ec;
  return fs::exists(exe->parent_path().parent_path() / "CMakeCache.txt", ec);
}

}  // namespace veltrano::platform
