/*
 * Issues and checks HS256 tokens signed with a 32-byte key drawn at random per signer. issue
 * base64url-encodes a fixed header and the JSON claims, then signs "header.payload" with
 * HMAC-SHA256. verify recomputes the HMAC over everything before the last dot and compares it in
 * constant time. Only after the signature matches does it decode the parts and check alg, exp and
 * the four string claims.
 */
#include "devservice/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace veltrano::devservice {
namespace {

std::string hmacSha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  // For SHA-256, length comes back as 32, so the signature is 32 bytes.
  return std::string(reinterpret_cast<char*>(out), length);
}

// Wall-clock seconds since the epoch, the unit iat and exp are written in.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Each signer has its own key, so its tokens verify only against itself, and none survive a
// restart.
TokenSigner::TokenSigner() : key_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size()));
}

TokenSigner::~TokenSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string TokenSigner::issue(const Claims& claims, std::chrono::seconds lifetime) const {
  int64_t now = unixNow();
  nlohmann::json payload = {{"Guid", claims.guid}, {"Email", claims.email}, {"Uuid", claims.uuid},
                            {"jti", claims.tokenId}, {"iat", now}, {"exp", now + lifetime.count()}};
  std::string signingInput = core::base64Encode(R"({"alg":"HS256","typ":"JWT"})", core::Base64::url) + "." +
                             core::base64Encode(payload.dump(), core::Base64::url);
  return signingInput + "." + core::base64Encode(hmacSha256(key_, signingInput), core::Base64::url);
}

std::optional<Claims> TokenSigner::verify(const std::string& token) const {
  auto firstDot = token.find('.');
  auto lastDot = token.rfind('.');
  // The first and last dots must differ, which means at least two dots: a header, a payload and a
  // signature.
  if (firstDot == std::string::npos || firstDot == lastDot) return std::nullopt;
  std::string signingInput = token.substr(0, lastDot);
  auto signature = core::base64Decode(std::string_view(token).substr(lastDot + 1), core::Base64::url);
  std::string expected = hmacSha256(key_, signingInput);
  // The size is checked first because CRYPTO_memcmp compares a fixed length. Its timing does not
  // depend on where the bytes differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto header = core::base64Decode(std::string_view(token).substr(0, firstDot), core::Base64::url);
  auto payload = core::base64Decode(std::string_view(token).substr(firstDot + 1, lastDot - firstDot - 1), core::Base64::url);
  if (!header || !payload) return std::nullopt;
  auto parsedHeader = nlohmann::json::parse(*header, nullptr, false);
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!parsedHeader.is_object() || parsedHeader.value("alg", "") != "HS256" || !claims.is_object()) {
    return std::nullopt;
  }
  auto exp = claims.find("exp");
  // exp must be an integer later than now, so a token whose exp equals the current second is
  // already refused.
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<int64_t>() <= unixNow()) return std::nullopt;
  Claims out;
  // All four claims must be present as strings; a single missing or non-string claim refuses the
  // token.
  for (auto [field, name] : {std::pair{&out.guid, "Guid"}, {&out.email, "Email"}, {&out.uuid, "Uuid"},
                             {&out.tokenId, "jti"}}) {
    auto value = claims.find(name);
    if (value == claims.end() || !value->is_string()) return std::nullopt;
    *field = value->get<std::string>();
  }
  return out;
}

}  // namespace veltrano::devservice
