#pragma once
// Configuration text to the engine's settings text (the "set" lines of the cross-platform
// userspace protocol, key=value, keys in hexadecimal).

#include <string>
#include <string_view>

namespace veltrano::wireguard::process {

inline constexpr const char* kInvalidPrivateKeyUapi = "# Error: invalid private key format";

// Interface keys (private key, listen port, the AmneziaWG keys) and, per peer, public key,
// preshared key, allowed IPs, endpoint and keepalive, in the order of the text. Address, DNS and
// MTU are not for the engine. A private key that does not convert turns the whole result into
// kInvalidPrivateKeyUapi, which the engine rejects.
std::string convertConfigToIPC(std::string_view config);

}  // namespace veltrano::wireguard::process
