#pragma once
// Where the client keeps its files on this machine.

#include <filesystem>

#include "core/error.h"

namespace veltrano::platform {

// The running executable's full path.
core::Result<std::filesystem::path> executablePath();

// The per-user data directory: $XDG_DATA_HOME/veltrano, else ~/.local/share/veltrano.
// Not created here.
core::Result<std::filesystem::path> dataDirectory();

// True for a build-tree run: the executable sits in a CMake build tree, or VELTRANO_DEV is set
// to a non-empty value. Such runs keep their logs under the working directory.
bool isDevelopmentRun();

}  // namespace veltrano::platform
