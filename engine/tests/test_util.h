// Helpers shared by the engine's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto.h"

namespace veltrano::engine::test {

// Reads two digits per byte from the left; a trailing odd digit is dropped. For example, "0aff"
// gives {0x0a, 0xff}.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lower-case, high nibble first: byte 0xAB gives "ab".
inline std::string to_hex(Bytes data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The key starts zeroed, so hex shorter than the key leaves the remaining bytes zero.
inline Key key_of(std::string_view hex) {
  Key key{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Bytes first, first + 1, and so on, wrapping through the uint8 cast: first = 250 gives 250 … 255,
// 0, 1, ….
inline Key sequence_key(std::uint8_t first) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// A view over s's characters, not a copy, so s must outlive the result.
inline Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace veltrano::engine::test
