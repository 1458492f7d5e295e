/*
 * Finds the tun2socks executable by checking a fixed list of folders, built from the working
 * directory and the executable's folder, and then each entry of a separator-delimited search path,
 * and returns the first regular file it finds. findTun2SocksBinary chooses those inputs. A
 * privileged run passes the executable's folder as both the working and the executable directory,
 * together with the caller's system search path. An unprivileged run uses the real working
 * directory and the PATH environment variable.
 */
#include "shadowsocks/process/tun2socks_program.h"

#include <cstdlib>

#include "platform/paths.h"

namespace veltrano::shadowsocks::process {

namespace fs = std::filesystem;

std::string tun2socksProgramName() {
#ifdef _WIN32
  return "tun2socks.exe";
#else
  return "tun2socks";
#endif
}

core::Result<fs::path> findTun2SocksBinaryIn(const fs::path& workingDir, const fs::path& exeDir,
                                             const std::string& searchPath) {
  const std::string name = tun2socksProgramName();
  std::error_code ec;
  // An installed client keeps its helper programs in lib/veltrano/ beside the executable's bin/.
  const fs::path installed = exeDir.parent_path() / "lib" / "veltrano" / name;
  for (const fs::path& candidate :
       {workingDir / name, exeDir / name, exeDir / "bin" / name, exeDir / "tools" / name, installed}) {
    // is_regular_file turns down directories and missing entries alike. Errors land in ec instead
    // of throwing, so a candidate that cannot be inspected counts as absent. fs::absolute turns a
    // hit under a relative working directory into a full path.
    if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec);
  }
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::size_t start = 0;
  // Using <= lets an empty string, or a trailing separator, still give one last empty segment,
  // which is skipped. Example "/x:/y": end=2 gives "/x" and start=3; then find fails, end=5 gives
  // "/y", and start=6 > 5 ends the loop.
  while (start <= searchPath.size()) {
    const std::size_t end = std::min(searchPath.find(kSeparator, start), searchPath.size());
    const std::string dir = searchPath.substr(start, end - start);
    // A search-path hit is returned as joined, not made absolute like the fixed candidates.
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return fs::path(dir) / name;
    start = end + 1;
  }
  return core::failf("{} not found in any search path", name);
}

core::Result<fs::path> findTun2SocksBinary(const std::string& systemSearchPath) {
  auto exe = platform::executablePath();
  // When the executable's own path is unknown, the relative path "." is checked for the
  // executable-based candidates.
  const fs::path exeDir = exe ? exe->parent_path() : fs::path(".");
  // For a privileged run, the first two candidates are the same folder.
  if (platform::runningPrivileged()) return findTun2SocksBinaryIn(exeDir, exeDir, systemSearchPath);
  std::error_code ec;
  // An unset PATH becomes an empty string, so only the fixed candidates can match.
  const char* path = std::getenv("PATH");
  return findTun2SocksBinaryIn(fs::current_path(ec), exeDir, path ? path : "");
}

}  // namespace veltrano::shadowsocks::process
