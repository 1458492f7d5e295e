/*
 * Maps each message kind to the type value written on the wire, checks a configuration against its
 * limits and against kinds that could be confused, and classifies received datagrams by exact
 * size, prefix offset and type value. The checks in validate are what keep classify unambiguous:
 * distinct type values for all four kinds and distinct padded sizes for initiations and responses.
 */
#include "engine/obfuscation.h"

#include <fmt/format.h>

namespace veltrano::engine {

std::uint32_t Obfuscation::type_of(MessageKind kind) const {
  const std::uint32_t custom[] = {h1, h2, h3, h4};
  // The kind's numeric value is also its standard type, and kind 1 selects h1 through kind 4
  // selecting h4, so the kind must lie in 1..4.
  const auto index = static_cast<std::size_t>(kind) - 1;
  return custom[index] != 0 ? custom[index] : static_cast<std::uint32_t>(kind);
}

std::optional<std::string> Obfuscation::validate() const {
  if (jc > kMaxJunkCount) return fmt::format("jc must be at most {}", kMaxJunkCount);
  if (jmax > kMaxJunkSize) return fmt::format("jmax must be at most {}", kMaxJunkSize);
  if (jmin > jmax) return std::string("jmin must not exceed jmax");
  if (s1 > kMaxPadding || s2 > kMaxPadding) return fmt::format("s1 and s2 must be at most {}", kMaxPadding);
  // With s1 = 0 and s2 = 56 both handshakes are 148 bytes long, so classify could not tell them
  // apart by size.
  if (s1 + initiation::kSize == s2 + response::kSize) {
    return std::string("s1 + 148 must differ from s2 + 92: initiations and responses would look alike");
  }
  const MessageKind kinds[] = {MessageKind::initiation, MessageKind::response, MessageKind::cookie_reply,
                               MessageKind::transport};
  // Checks all six pairs; the h numbers in the message follow the kinds' positions in this array.
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      if (type_of(kinds[i]) == type_of(kinds[j])) {
        return fmt::format("h{} and h{} give the same message type", i + 1, j + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<Obfuscation::Classified> Obfuscation::classify(const std::uint8_t* data, std::size_t size) const {
  // Transport messages vary in length, so only a minimum size is checked, at offset 0, and this
  // test runs before the handshake ones.
  if (size >= transport::kMinSize && load_le32(data) == type_of(MessageKind::transport)) {
    return Classified{MessageKind::transport, 0};
  }
  // With s1 = 10 an initiation arrives as 158 bytes and its type is read at byte 10, after the
  // random prefix.
  if (size == s1 + initiation::kSize && load_le32(data + s1) == type_of(MessageKind::initiation)) {
    return Classified{MessageKind::initiation, s1};
  }
  if (size == s2 + response::kSize && load_le32(data + s2) == type_of(MessageKind::response)) {
    return Classified{MessageKind::response, s2};
  }
  // A cookie reply carries no random prefix, so its type is at offset 0.
  if (size == cookie_reply::kSize && load_le32(data) == type_of(MessageKind::cookie_reply)) {
    return Classified{MessageKind::cookie_reply, 0};
  }
  return std::nullopt;
}

}  // namespace veltrano::engine
