#include "key_text.h"

#include <sodium.h>

#include <fmt/format.h>

namespace veltrano::wireguard::process {

core::Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (sodium_init() < 0) return core::fail("libsodium failed to initialise");
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end == nullptr ? 0 : static_cast<size_t>(end - text.data());
    return core::failf("illegal base64 data at input byte {}", at);
  }
  out.resize(length);
  return out;
}

core::Result<std::string> base64ToHex(std::string_view key) {
  auto bytes = decodeBase64(key);
  if (!bytes) return core::failWrap("failed to decode base64 key", bytes.error());
  if (bytes->size() != 32) return core::failf("invalid key length: expected 32 bytes, got {}", bytes->size());
  std::string hex;
  for (uint8_t b : *bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

}  // namespace veltrano::wireguard::process
