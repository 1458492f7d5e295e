#pragma once
// Signed access tokens (JWT, HS256) with the claims the client reads: Guid, Email, Uuid.

#include <chrono>
#include <optional>
#include <string>

namespace veltrano::devservice {

struct Claims {
  std::string guid;   // the user's identifier
  std::string email;
  std::string uuid;   // the user's error-report identifier
  std::string tokenId;  // "jti": one per issued token
};

class TokenSigner {
 public:
  // A fresh random signing key: tokens of an earlier run are refused.
  TokenSigner();
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  std::string issue(const Claims& claims, std::chrono::seconds lifetime) const;
  // The claims of a token this signer issued that has not expired; nothing otherwise.
  std::optional<Claims> verify(const std::string& token) const;

 private:
  std::string key_;
};

}  // namespace veltrano::devservice
