// AmneziaWG obfuscation: junk datagrams before initiations, random prefixes in front of handshake
// messages and replaced message type values. All zero is plain WireGuard on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/messages.h"

namespace veltrano::engine {

struct Obfuscation {
  std::uint32_t jc = 0;    // junk datagrams sent before each initiation
  std::uint32_t jmin = 0;  // their smallest size
  std::uint32_t jmax = 0;  // their largest size
  std::uint32_t s1 = 0;    // random bytes in front of an initiation
  std::uint32_t s2 = 0;    // random bytes in front of a response
  std::uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;  // message types; 0 keeps the standard value

  static constexpr std::uint32_t kMaxJunkCount = 128;
  static constexpr std::uint32_t kMaxJunkSize = 1280;
  static constexpr std::uint32_t kMaxPadding = 1280 - 148;

  // The value written into the type field of a message of this kind.
  std::uint32_t type_of(MessageKind kind) const;
  // Why this combination cannot work on the wire, or nothing when it can.
  std::optional<std::string> validate() const;
  // Classifies a datagram; the returned offset is where the message proper starts.
  struct Classified {
    MessageKind kind;
    std::size_t offset;
  };
  std::optional<Classified> classify(const std::uint8_t* data, std::size_t size) const;

  bool operator==(const Obfuscation&) const = default;
};

}  // namespace veltrano::engine
