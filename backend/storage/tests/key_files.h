#pragma once
// Key files the store tests look into and edit.

#include <filesystem>
#include <memory>

#include "platform/keyring.h"

namespace veltrano::storage {

// Secrets as files "<service>.<account>.key" in `directory`: the product's key file keyring on
// Linux. Windows keeps the store key in the Credential Manager, whose secrets a test cannot list
// or edit by hand, so there the tests keep plain files of the same names.
std::shared_ptr<platform::Keyring> testKeyFiles(std::filesystem::path directory);

}  // namespace veltrano::storage
