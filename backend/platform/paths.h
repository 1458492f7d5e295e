#pragma once
// Where the client keeps its files on this machine.

#include <filesystem>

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

// True when the process runs with root's rights: effective uid 0 on Linux, an elevated
// (administrator) token on Windows.
bool runningAsRoot();

#if !defined(_WIN32)
// Succeeds when nobody but root can change what `dir` leads to: every existing directory on the way,
// symbolic links resolved, is owned by root and writable by nobody else (a parent may be
// world-writable with the sticky bit, like /tmp). Parts not made yet count as root's.
core::Status checkOwnedByRootAlone(const std::filesystem::path& dir);
#endif

}  // namespace veltrano::platform
