#pragma once
// WireGuard keys as written in configuration text: standard base64 (with "=" padding) of 32 bytes.

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::wireguard::process {

// A key's 64 lower-case hexadecimal digits, as the engine's settings protocol wants them.
core::Result<std::string> base64ToHex(std::string_view key);

}  // namespace veltrano::wireguard::process
