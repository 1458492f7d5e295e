#pragma once
// The store key: 32 random bytes kept in the system's keyring (standard Base64), made on first use.

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/keyring.h"

namespace veltrano::storage {

// The keyring the store key is read from and kept in; null: the system's, opened on first use.
void useKeyring(std::shared_ptr<platform::Keyring> keyring);

// The store key for opening a sealed value; never makes one. Without a usable key nothing opens
// (kAuthenticationFailed).
core::Result<std::string> loadAESKey();

// The store key for sealing: makes one only when the keyring holds none, keeping aside a secret of
// no usable form first.
core::Result<std::string> getOrCreateAESKey();

}  // namespace veltrano::storage
