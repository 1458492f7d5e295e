#pragma once
// Where the tun2socks program is found.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace veltrano::shadowsocks::process {

// The program file name of tun2socks on this platform ("tun2socks.exe" on Windows).
std::string tun2socksProgramName();

// The first existing of: NAME in the working directory, next to the executable, in its bin and
// tools folders, in lib/veltrano/ beside the executable's folder (an installed client), then on
// the search path.
core::Result<std::filesystem::path> findTun2SocksBinaryIn(const std::filesystem::path& workingDir,
                                                          const std::filesystem::path& exeDir,
                                                          const std::string& searchPath);

// This run's tun2socks. A privileged run trusts neither the working directory nor the user's
// PATH: a tun2socks planted there would run with its rights. It looks beside the executable and
// in `systemSearchPath` (the system's own program directories) only.
core::Result<std::filesystem::path> findTun2SocksBinary(const std::string& systemSearchPath);

}  // namespace veltrano::shadowsocks::process
