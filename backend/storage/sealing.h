#pragma once
// Sealing a stored value with the store key: AES-256-GCM, kept as nonce | ciphertext | tag.

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::storage {

// Makes the store key when there is none yet.
core::Result<std::string> encryptAESGCM(std::string_view plaintext);
// kAuthenticationFailed when the value was not sealed with the store key (or there is none).
core::Result<std::string> decryptAESGCM(std::string_view sealed);

}  // namespace veltrano::storage
