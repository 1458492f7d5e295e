#pragma once
// Where the client keeps its files on this machine.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace veltrano::platform {

// The running executable's full path.
core::Result<std::filesystem::path> executablePath();

// Where the client keeps its data, not created here. Linux: the per-user data directory
// $XDG_DATA_HOME/veltrano, else ~/.local/share/veltrano. Windows: the executable's directory.
core::Result<std::filesystem::path> dataDirectory();

// True for a build-tree run: the executable sits in a CMake build tree, or VELTRANO_DEV is set
// to a non-empty value. Such runs keep their logs under the working directory.
bool isDevelopmentRun();

// True when the process may change the system: on Linux effective uid 0 or CAP_NET_ADMIN in the
// effective set (an install that grants the capability), on Windows an elevated (administrator)
// token. Such a run trusts nothing the invoking user controls: not PATH, not the environment, not
// a directory the user can change.
bool runningPrivileged();

#if !defined(_WIN32)
// Where a privileged run keeps its store and key files when the user's data directory is not
// trusted (privilegedDirectory).
inline constexpr std::string_view kPrivilegedDataDirectory = "/var/lib/veltrano";

// Succeeds when nobody but root, or the effective user, can change what `dir` leads to: every
// existing directory on the way, symbolic links resolved, is owned by root or the effective user
// and writable by nobody else (a parent may be world-writable with the sticky bit, like /tmp).
// Parts not made yet count as trusted. For a root run this is "root's alone".
core::Status checkTrustedDirectory(const std::filesystem::path& dir);

// Where a run keeps files of `what` ("Log", "Store", ...): `wanted`, unless the run is privileged
// and `wanted` fails checkTrustedDirectory; then `fallback`, with a warning.
std::filesystem::path privilegedDirectory(const std::filesystem::path& wanted, const std::filesystem::path& fallback,
                                          std::string_view what);
#endif

}  // namespace veltrano::platform
