/*
 * Decodes a standard base64 key, requires exactly 32 bytes, and writes each byte as two lower-case
 * hex digits, so a valid key always gives 64 digits; byte 0x0a becomes "0a".
 */
#include "key_text.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace veltrano::wireguard::process {

core::Result<std::string> base64ToHex(std::string_view key) {
  auto bytes = core::base64Decode(key, core::Base64::standard);
  if (!bytes) return core::failWrap("failed to decode base64 key", bytes.error());
  if (bytes->size() != 32) return core::failf("invalid key length: expected 32 bytes, got {}", bytes->size());
  std::string hex;
  for (unsigned char b : *bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

}  // namespace veltrano::wireguard::process
