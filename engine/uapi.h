// The text of the cross-platform configuration protocol: "set" requests parsed into a change that
// is validated as a whole before anything is applied.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto.h"
#include "engine/endpoint.h"
#include "engine/ip_prefix.h"

namespace veltrano::engine {

// A refused request: `code` is the negative errno value sent as "errno=" on the wire.
struct UapiError {
  int code;
  std::string message;
};

inline UapiError invalid_argument(std::string message) { return {-EINVAL, std::move(message)}; }

struct PeerChange {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  bool replace_allowed_ips = false;
  std::optional<SecretKey> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;
  std::vector<IpPrefix> allowed_ips;
};

struct DeviceChange {
  std::optional<SecretKey> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  // AmneziaWG: jc, jmin, jmax, s1, s2, h1, h2, h3, h4 in that order.
  std::array<std::optional<std::uint32_t>, 9> obfuscation;
  std::vector<PeerChange> peers;
};

inline constexpr std::array<std::string_view, 9> kObfuscationKeys = {"jc", "jmin", "jmax", "s1", "s2",
                                                                    "h1", "h2", "h3", "h4"};

// Parses the lines of a set request (without the leading "set=1" line).
std::expected<DeviceChange, UapiError> parse_set(std::string_view text);

std::string key_to_hex(const Key& key);
// Appends the key's hex to `out` without a temporary copy.
void append_key_hex(SecretString& out, const Key& key);
std::optional<Key> key_from_hex(std::string_view hex);

}  // namespace veltrano::engine
