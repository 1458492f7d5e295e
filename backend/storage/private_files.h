#pragma once
// The store's files are the user's alone: how each platform keeps them so.

#include <rocksdb/env.h>

#include <filesystem>

#include "core/error.h"

namespace veltrano::storage {

// The environment the engine works in. On Linux it narrows every file the engine makes to the
// user; on Windows the files take the protection of the directory makePrivateDirectory made.
rocksdb::Env* privateEnv();

// Makes the directory `path` for the user alone (Linux: mode 0700; Windows: an access list that
// names only the user and inherits nothing). False when something already exists there.
core::Result<bool> makePrivateDirectory(const std::filesystem::path& path);

}  // namespace veltrano::storage
