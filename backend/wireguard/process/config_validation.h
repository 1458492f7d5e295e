#pragma once
// Checks a configuration text must pass before a tunnel is started, and a bounded cache of their
// results keyed by a digest of the whole text.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::wireguard::process {

// "[Interface]", "[Peer]", "PrivateKey", "PublicKey" and "Endpoint" occur in the text.
core::Status validateConfigStructure(std::string_view config);
// Private and public key present and valid; a preshared key, when given, valid.
core::Status validateCryptoKeys(std::string_view config);
// A key the configuration must (or may) hold, with the texts of its failures.
struct KeyRule {
  std::string_view key;
  const char* missing;  // nullptr: the key is optional
  const char* invalid;  // wraps the key's own failure
};
// Checks each key's value, as `valueOf` reads it, in order; the first failure is returned.
core::Status validateKeys(std::initializer_list<KeyRule> rules, const std::function<std::string(std::string_view)>& valueOf);

// Standard base64 of exactly 32 bytes.
core::Status validateWireGuardKey(std::string_view key);
// Address and Endpoint present; the endpoint splits into host and port.
core::Status validateNetworkConfiguration(std::string_view config);

class ValidationCache {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Runs the three checks, or answers from the cache: "empty configuration", "cached validation
  // failed", or the first check's own failure.
  core::Status validateAndPrepareConfig(std::string_view config);

  // The cache key of a text: "empty", or "sha256_" and the hexadecimal SHA-256 digest.
  static std::string hashConfig(std::string_view config);

  std::size_t cachedEntries();

 private:
  void cacheValidationResult(const std::string& key, bool valid);

  std::shared_mutex mu_;
  std::map<std::string, bool> validationCache_;
};

}  // namespace veltrano::wireguard::process
