#pragma once
// Secrets kept by the machine's key store under a service name and an account name.
//
// Linux: the Secret Service (libsecret) when a provider answers, else one key file (mode 0600) per
// secret in the data directory. Windows: a generic credential of the Credential Manager.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::platform {

// No secret is stored under this service and account.
inline constexpr core::ErrorKind kSecretNotFound{"secret not found"};
// No key store provider answers right now (the Secret Service is not running or not reachable).
inline constexpr core::ErrorKind kKeyringUnavailable{"keyring unavailable"};

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The stored secret. Fails with kSecretNotFound only when the store answered that there is no
  // such secret; any other failure means the secret may exist but cannot be read now.
  virtual core::Result<std::string> get(std::string_view service, std::string_view account) = 0;

  // Stores `secret`, replacing what was stored under the same names.
  virtual core::Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

#if !defined(_WIN32)
// Secrets as files named "<service>.<account>.key" (mode 0600) in `directory`, which is created
// (0700) when the first secret is stored. Writes replace the file atomically.
std::shared_ptr<Keyring> fileKeyring(std::filesystem::path directory);

// The provider when it answers, else key files in `directory`.
// - A key file that exists wins over the provider, so a key made while no provider answered stays
//   in use once one appears.
// - When the provider takes a secret, a marker file "<service>.<account>.provider" is written
//   first. While that marker exists and the provider does not answer, or answers that it has no
//   such secret (a locked collection does that), get and set fail instead of reporting a missing
//   secret or writing a key file: the secret exists and must not be replaced.
// `provider` reports a provider that does not answer with kKeyringUnavailable.
std::shared_ptr<Keyring> fallbackKeyring(std::shared_ptr<Keyring> provider, std::filesystem::path directory);
#endif

// The key store of this machine. Linux: fallbackKeyring over the Secret Service and the data
// directory; Windows: the Credential Manager.
core::Result<std::shared_ptr<Keyring>> systemKeyring();

}  // namespace veltrano::platform
