#pragma once
// The client secret Apple requires of an OAuth client: a JWT signed with ES256 by the team's key.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/error.h"

namespace veltrano::auth {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// OpenSSL clears the key's private scalar when it frees it.
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// Lifetimes not above zero or above 180 days become this.
inline constexpr std::chrono::hours kDefaultAppleSecretLifetime{150 * 24};
inline constexpr std::chrono::hours kMaxAppleSecretLifetime{180 * 24};

// The elliptic-curve private key of an Apple key file: PEM text or DER bytes, PKCS#8 or SEC 1.
core::Result<PrivateKey> parseApplePrivateKey(std::string_view keyBytes);

// The compact JWT: header {alg ES256, kid, typ JWT}; claims iss = team, iat = now,
// exp = now + lifetime, aud = Apple's audience, sub = client identifier.
core::Result<std::string> BuildAppleClientSecret(std::string_view teamID, std::string_view clientID,
                                                 std::string_view keyID, std::string_view keyBytes,
                                                 std::chrono::nanoseconds lifetime);

}  // namespace veltrano::auth
