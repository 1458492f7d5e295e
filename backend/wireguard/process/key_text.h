#pragma once
// WireGuard keys as written in configuration text: standard base64 (with "=" padding) of 32 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veltrano::wireguard::process {

// The bytes of standard base64 text with its padding; an error describes what is wrong.
core::Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

// A key's 64 lower-case hexadecimal digits, as the engine's settings protocol wants them.
core::Result<std::string> base64ToHex(std::string_view key);

}  // namespace veltrano::wireguard::process
