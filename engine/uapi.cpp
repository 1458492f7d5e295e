/*
 * Parses the text of a "set" request into a DeviceChange, and converts keys between bytes and
 * lowercase hex. parse_set splits the text into key=value lines. public_key opens a new peer, and
 * every later line belongs to the most recent peer. Lines before the first public_key are device
 * keys. Each value goes through a small checked parser, and the first bad line ends the parse with
 * an error.
 */
#include "engine/uapi.h"

#include <charconv>

#include <fmt/format.h>

namespace veltrano::engine {
namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The error names only the key, never the value.
std::expected<Key, UapiError> parse_key(std::string_view key, std::string_view value) {
  auto parsed = key_from_hex(value);
  if (!parsed) return std::unexpected(invalid_argument(fmt::format("invalid {}", key)));
  return *parsed;
}

std::expected<bool, UapiError> parse_true(std::string_view key, std::string_view value) {
  if (value != "true") return std::unexpected(invalid_argument(fmt::format("{} must be \"true\"", key)));
  return true;
}

// The three flags accept only "true". endpoint and persistent_keepalive are stored before being
// checked, but an error stops the parse. allowed_ip appends, so repeated lines accumulate.
// protocol_version is checked for "1" and not stored.
std::optional<UapiError> parse_peer_key(PeerChange& peer, std::string_view key, std::string_view value) {
  if (key == "remove" || key == "update_only" || key == "replace_allowed_ips") {
    auto flag = parse_true(key, value);
    if (!flag) return flag.error();
    (key == "remove" ? peer.remove : key == "update_only" ? peer.update_only : peer.replace_allowed_ips) = true;
  } else if (key == "preshared_key") {
    auto psk = parse_key(key, value);
    if (!psk) return psk.error();
    peer.preshared_key = *psk;
  } else if (key == "endpoint") {
    peer.endpoint = Endpoint::parse(value);
    if (!peer.endpoint) return invalid_argument("invalid endpoint");
  } else if (key == "persistent_keepalive_interval") {
    peer.persistent_keepalive = parse_number<std::uint16_t>(value);
    if (!peer.persistent_keepalive) return invalid_argument("invalid persistent_keepalive_interval");
  } else if (key == "allowed_ip") {
    auto prefix = IpPrefix::parse(value);
    if (!prefix) return invalid_argument("invalid allowed_ip");
    peer.allowed_ips.push_back(*prefix);
  } else if (key == "protocol_version") {
    if (value != "1") return invalid_argument("unsupported protocol_version");
  } else {
    return invalid_argument(fmt::format("invalid peer key {:?}", key));
  }
  return std::nullopt;
}

std::optional<UapiError> parse_device_key(DeviceChange& change, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto parsed = parse_key(key, value);
    if (!parsed) return parsed.error();
    change.private_key = *parsed;
  } else if (key == "listen_port") {
    change.listen_port = parse_number<std::uint16_t>(value);
    if (!change.listen_port) return invalid_argument("invalid listen_port");
  } else if (key == "fwmark") {
    change.fwmark = parse_number<std::uint32_t>(value);
    if (!change.fwmark) return invalid_argument("invalid fwmark");
  } else if (key == "replace_peers") {
    auto flag = parse_true(key, value);
    if (!flag) return flag.error();
    change.replace_peers = true;
  } else {
    // Any other key is looked up in a fixed list. A match stores its uint32 value at the same
    // index; no match is an error.
    for (std::size_t i = 0; i < kObfuscationKeys.size(); ++i) {
      if (key != kObfuscationKeys[i]) continue;
      change.obfuscation[i] = parse_number<std::uint32_t>(value);
      if (!change.obfuscation[i]) return invalid_argument(fmt::format("invalid {}", key));
      return std::nullopt;
    }
    return invalid_argument(fmt::format("invalid device key {:?}", key));
  }
  return std::nullopt;
}

}  // namespace

// Errors name the key and the line, never a value or a whole line: a mistyped line may hold a key.
std::expected<DeviceChange, UapiError> parse_set(std::string_view text) {
  // number counts empty lines too, so an error reports the line's position in the text. The last
  // line may lack a newline.
  DeviceChange change;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // Negative errno value, with only the line number in the text.
      return std::unexpected(UapiError{-EPROTO, fmt::format("malformed line {}: no \"=\"", number)});
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "public_key") {
      auto parsed = parse_key(key, value);
      if (!parsed) return std::unexpected(parsed.error());
      // Every public_key line starts a new entry, so a repeated key yields two entries.
      change.peers.push_back(PeerChange{.public_key = *parsed});
      continue;
    }
    auto error = change.peers.empty() ? parse_device_key(change, key, value)
                                      : parse_peer_key(change.peers.back(), key, value);
    if (error) return std::unexpected(std::move(*error));
  }
  return change;
}

namespace {

template <class String>
void write_hex(String& out, const Key& key) {
  // High nibble first, lowercase. Shared by std::string and SecretString output.
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : key) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
}

}  // namespace

std::string key_to_hex(const Key& key) {
  std::string out;
  out.reserve(2 * key.size());
  write_hex(out, key);
  return out;
}

void append_key_hex(SecretString& out, const Key& key) { write_hex(out, key); }

std::optional<Key> key_from_hex(std::string_view hex) {
  // Exactly two digits per key byte, accepted in either case, so "Af" and "af" both give 0xAF.
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace veltrano::engine
