/*
 * Validates configuration text in three stages, stopping at the first failure. The stages are:
 * required sections and fields present as text, keys decoding from base64 to 32 bytes, and an
 * Address plus an Endpoint that splits into host and port. ValidationCache keeps each pass or fail
 * keyed by the text's SHA-256.
 */
#include "config_validation.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "wireguard/process/config_reader.h"
#include "wireguard/process/endpoint.h"

namespace veltrano::wireguard::process {

core::Status validateConfigStructure(std::string_view config) {
  // A case-sensitive substring search anywhere in the text, so a name found only inside a comment
  // also passes.
  if (config.find("[Interface]") == std::string_view::npos) return core::fail("missing [Interface] section");
  if (config.find("[Peer]") == std::string_view::npos) return core::fail("missing [Peer] section");
  for (const char* field : {"PrivateKey", "PublicKey", "Endpoint"}) {
    if (config.find(field) == std::string_view::npos) return core::failf("missing required field: {}", field);
  }
  return {};
}

core::Status validateWireGuardKey(std::string_view key) {
  auto bytes = core::base64Decode(key, core::Base64::standard);
  if (!bytes) return core::failWrap("key is not valid base64", bytes.error());
  if (bytes->size() != 32) return core::failf("key must be exactly 32 bytes, got {}", bytes->size());
  return {};
}

core::Status validateKeys(std::initializer_list<KeyRule> rules, const std::function<std::string(std::string_view)>& valueOf) {
  for (const auto& rule : rules) {
    std::string value = valueOf(rule.key);
    if (value.empty()) {
      // A null missing message makes the key optional: PresharedKey may be absent but must be
      // valid when given.
      if (rule.missing != nullptr) return core::fail(rule.missing);
      continue;
    }
    // The decode or length error is wrapped under the rule's own message.
    if (auto ok = validateWireGuardKey(value); !ok) return core::failWrap(rule.invalid, ok.error());
  }
  return {};
}

core::Status validateCryptoKeys(std::string_view config) {
  return validateKeys({{"PrivateKey", "missing private key", "invalid private key"},
                       {"PublicKey", "missing public key", "invalid public key"},
                       {"PresharedKey", nullptr, "invalid preshared key"}},
                      [&](std::string_view key) { return extractConfigValue(config, key); });
}

core::Status validateNetworkConfiguration(std::string_view config) {
  if (extractConfigValue(config, "Address").empty()) return core::fail("missing address");
  std::string endpoint = extractConfigValue(config, "Endpoint");
  if (endpoint.empty()) return core::fail("missing endpoint");
  if (auto split = splitHostPort(endpoint); !split) return core::failWrap("invalid endpoint format", split.error());
  return {};
}

std::string ValidationCache::hashConfig(std::string_view config) {
  // Never reached from validateAndPrepareConfig, which rejects empty text before hashing.
  if (config.empty()) return "empty";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(config.data(), config.size(), digest, &length, EVP_sha256(), nullptr);
  std::string key = "sha256_";
  // Lower-case hex, two characters per digest byte, after "sha256_".
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(key), "{:02x}", digest[i]);
  return key;
}

std::size_t ValidationCache::cachedEntries() {
  std::shared_lock lock(mu_);
  return validationCache_.size();
}

void ValidationCache::cacheValidationResult(const std::string& key, bool valid) {
  std::unique_lock lock(mu_);
  // When the cache is full and the key is new, one existing entry is dropped, so the cache never
  // exceeds kMaxEntries.
  if (validationCache_.size() >= kMaxEntries && !validationCache_.contains(key)) {
    validationCache_.erase(validationCache_.begin());
  }
  validationCache_[key] = valid;
}

core::Status ValidationCache::validateAndPrepareConfig(std::string_view config) {
  if (config.empty()) return core::fail("empty configuration");
  std::string key = hashConfig(config);
  {
    std::shared_lock lock(mu_);
    if (auto it = validationCache_.find(key); it != validationCache_.end()) {
      if (it->second) return {};
      // The original failure message is not kept; a repeat only reports that validation failed.
      return core::fail("cached validation failed");
    }
  }
  // Failures are cached like passes, so the same text fails again without rerunning the checks.
  for (auto check : {validateConfigStructure, validateCryptoKeys, validateNetworkConfiguration}) {
    if (auto ok = check(config); !ok) {
      cacheValidationResult(key, false);
      return ok;
    }
  }
  cacheValidationResult(key, true);
  return {};
}

}  // namespace veltrano::wireguard::process
