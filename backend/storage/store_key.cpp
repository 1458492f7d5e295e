#include "store_key.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>

#include "aside_name.h"
#include "core/base64.h"
#include "core/openssl_error.h"
#include "core/text.h"
#include "storage.h"

namespace veltrano::storage {

namespace {

constexpr std::string_view kKeyringService = "VeltranoVPN";
constexpr std::string_view kKeyringAccount = VELTRANO_KEYRING_ACCOUNT;
static_assert(kKeyringAccount.size() == 33, "the keyring account name has 33 characters");

constexpr std::size_t kKeySize = 32;

struct KeyringSlot {
  std::mutex mu;
  std::shared_ptr<platform::Keyring> keyring;  // guarded by mu
  std::mutex creation;                         // serialises making a new store key
};

KeyringSlot& keyringSlot() {
  static KeyringSlot slot;
  return slot;
}

core::Result<std::shared_ptr<platform::Keyring>> currentKeyring() {
  auto& slot = keyringSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.keyring) {
    auto system = platform::systemKeyring();
    if (!system) return core::failWrap("failed to open keyring", system.error());
    slot.keyring = *system;
  }
  return slot.keyring;
}

// What the keyring holds under the store key's names.
struct StoredKey {
  std::optional<std::string> key;  // the 32 key bytes, when the secret has a usable form
  std::string unusable;            // a secret of no usable form; empty when there is none
};

// A keyring that cannot be read is an error, never "no key": replacing a key that exists would make
// every stored value unreadable. Surrounding white space (a key file edited by hand ends in a line
// feed) is not part of the secret.
core::Result<StoredKey> readAESKey(platform::Keyring& keyring) {
  auto secret = keyring.get(kKeyringService, kKeyringAccount);
  if (!secret) {
    if (secret.error().is(platform::kSecretNotFound)) return StoredKey{};
    return core::failWrap("failed to read AES key from keyring", secret.error());
  }
  if (secret->size() == kKeySize) return StoredKey{std::move(*secret), {}};
  std::string trimmed = core::trimSpace(*secret);
  if (trimmed.empty()) return StoredKey{};
  if (trimmed.size() == kKeySize) return StoredKey{std::move(trimmed), {}};
  if (auto decoded = core::base64Decode(trimmed, core::Base64::standard); decoded && decoded->size() == kKeySize) {
    return StoredKey{std::move(*decoded), {}};
  }
  return StoredKey{std::nullopt, std::move(*secret)};
}

// Keeps a secret that is not a usable key under an account name of its own, so that whoever put it
// there can still recover it, before a new key takes its place.
core::Status keepUnusableSecret(platform::Keyring& keyring, const std::string& secret) {
  auto kept = claimAsideName(fmt::format("{}.unusable-{}", kKeyringAccount, asideStamp()),
                             [&](const std::string& account) -> core::Result<bool> {
                               auto existing = keyring.get(kKeyringService, account);
                               if (existing) return false;
                               if (!existing.error().is(platform::kSecretNotFound)) return std::unexpected(existing.error());
                               if (auto set = keyring.set(kKeyringService, account, secret); !set) return std::unexpected(set.error());
                               return true;
                             });
  if (!kept) return core::failWrap("failed to keep unusable AES key", kept.error());
  return {};
}

}  // namespace

core::Result<std::string> loadAESKey() {
  auto keyring = currentKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  auto stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->key) return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  return std::move(*stored->key);
}

core::Result<std::string> getOrCreateAESKey() {
  auto keyring = currentKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  auto stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (stored->key) return std::move(*stored->key);

  // Look again under the creation lock: a concurrent first use may have made the key meanwhile.
  std::lock_guard lock(keyringSlot().creation);
  stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (stored->key) return std::move(*stored->key);
  if (!stored->unusable.empty()) {
    if (auto kept = keepUnusableSecret(**keyring, stored->unusable); !kept) return std::unexpected(kept.error());
  }
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
    return core::failWrap("failed to generate AES key", core::opensslError("RAND_bytes"));
  }
  if (auto saved = (*keyring)->set(kKeyringService, kKeyringAccount, core::base64Encode(fresh, core::Base64::standard)); !saved) {
    return core::failWrap("failed to save AES key in keyring", saved.error());
  }
  return fresh;
}

void useKeyring(std::shared_ptr<platform::Keyring> keyring) {
  auto& slot = keyringSlot();
  std::lock_guard lock(slot.mu);
  slot.keyring = std::move(keyring);
}

}  // namespace veltrano::storage
