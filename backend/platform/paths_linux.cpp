/*
 * Linux answers to where files live and what a run may trust. The answers come from /proc and the
 * environment. executablePath reads the /proc/self/exe link, and runningPrivileged reads the
 * effective capability mask. privilegedDirectory combines runningPrivileged with
 * checkTrustedDirectory to pick the wanted or the fallback directory.
 */
#include "paths.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/process_log.h"

namespace veltrano::platform {

namespace fs = std::filesystem;

core::Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::Error(ec.message()));
  return p;
}

core::Result<fs::path> dataDirectory() {
  // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls through to the home
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "veltrano";
  }
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the password database entry of the real uid.
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr) home = pw->pw_dir;
  }
  if (home == nullptr || *home == '\0') return core::fail("no home directory");
  return fs::path(home) / ".local" / "share" / "veltrano";
}

bool runningPrivileged() {
  if (::geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << CAP_NET_ADMIN;
    // The hexadecimal mask starts after the seven characters of "CapEff:", and strtoull skips the
    // whitespace before it. A status file without the line answers false below.
    return (std::strtoull(line.c_str() + 7, nullptr, 16) & kNetAdmin) != 0;
  }
  return false;
}

core::Status checkTrustedDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  // weakly_canonical resolves symbolic links through the part that exists and keeps the rest as
  // written, so each component walked below is a real entry or not made yet.
  fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
  if (ec) return core::failf("resolve {}: {}", dir.string(), ec.message());
  fs::path current;
  for (auto part = resolved.begin(); part != resolved.end(); ++part) {
    current /= *part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // The first missing component ends the walk with success, because nothing below it exists
      // yet.
      if (errno == ENOENT) return {};
      return core::failf("stat {}: {}", current.string(), core::errnoText(errno));
    }
    bool last = std::next(part) == resolved.end();
    if (!S_ISDIR(st.st_mode)) return core::failf("{} is not a directory", current.string());
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return core::failf("{} is owned by uid {}", current.string(), st.st_uid);
    // The sticky bit excuses group or other write access only on a parent, never on the directory
    // itself. A root-owned /tmp with mode 1777 passes on the way to a deeper directory, but fails
    // when it is `dir` itself.
    bool sharedWithSticky = !last && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedWithSticky) {
      return core::failf("{} is writable by others", current.string());
    }
  }
  return {};
}

fs::path privilegedDirectory(const fs::path& wanted, const fs::path& fallback, std::string_view what) {
  if (!runningPrivileged()) return wanted;
  auto trusted = checkTrustedDirectory(wanted);
  if (trusted) return wanted;
  core::plog::warn(fmt::format("{} directory can be changed by others; a privileged run uses the fixed directory instead", what),
                   {{"directory", wanted.string()}, {"reason", trusted.error()}, {"using", fallback.string()}});
  return fallback;
}

}  // namespace veltrano::platform
