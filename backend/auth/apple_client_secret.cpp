#include "apple_client_secret.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/openssl_error.h"
#include "provider_endpoints.h"
#include "wiped_string.h"

namespace veltrano::auth {

namespace {

// The contents of the first PEM block in `bytes`, if there is one.
std::optional<WipedString> pemBlock(std::string_view bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  ERR_clear_error();
  if (!found) return std::nullopt;
  std::optional<WipedString> block(std::in_place, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  return block;
}

enum class Pkcs8 { ecdsa, otherKey, unparsed };

// Parses a PKCS#8 PrivateKeyInfo that fills `der` exactly.
Pkcs8 parsePkcs8(std::string_view der, PrivateKey& key) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  bool whole = info != nullptr && p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
  PrivateKey parsed(whole ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  if (!parsed) return Pkcs8::unparsed;
  if (EVP_PKEY_get_base_id(parsed.get()) != EVP_PKEY_EC) return Pkcs8::otherKey;
  key = std::move(parsed);
  return Pkcs8::ecdsa;
}

// Parses an SEC 1 ECPrivateKey that fills `der` exactly.
PrivateKey parseSec1(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PrivateKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (key && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) key.reset();
  return key;
}

bool isP256(EVP_PKEY* key) {
  char group[64];
  std::size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == SN_X9_62_prime256v1;
}

// JWS ES256: ECDSA P-256 over SHA-256, the signature as r and s, 32 big-endian bytes each.
core::Result<std::string> signES256(EVP_PKEY* key, std::string_view input) {
  if (!isP256(key)) return core::fail("key is invalid: ES256 needs a P-256 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t derSize = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derSize, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return core::fail(core::opensslError("ES256 signing"));
  }
  std::string der(derSize, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return core::fail(core::opensslError("ES256 signing"));
  }
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)),
                                                             &ECDSA_SIG_free);
  if (!sig) return core::fail(core::opensslError("ES256 signature decoding"));
  std::string raw(64, '\0');
  auto out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return core::fail("ES256 signature does not fit 64 bytes");
  }
  return raw;
}

}  // namespace

core::Result<PrivateKey> parseApplePrivateKey(std::string_view keyBytes) {
  std::optional<WipedString> block = pemBlock(keyBytes);
  bool pem = block.has_value();
  std::string_view der = pem ? block->view() : keyBytes;
  PrivateKey key;
  switch (parsePkcs8(der, key)) {
    case Pkcs8::ecdsa:
      return key;
    case Pkcs8::otherKey:
      return core::fail(pem ? "PEM: PKCS#8 parsed but not ECDSA" : "DER: PKCS#8 parsed but not ECDSA");
    case Pkcs8::unparsed:
      break;
  }
  if (PrivateKey sec1 = parseSec1(der)) return sec1;
  return core::fail(pem ? "PEM present but unable to parse as PKCS#8 or EC"
                        : "invalid p8 key: neither PEM nor DER parsed");
}

core::Result<std::string> BuildAppleClientSecret(std::string_view teamID, std::string_view clientID,
                                                 std::string_view keyID, std::string_view keyBytes,
                                                 std::chrono::nanoseconds lifetime) {
  if (teamID.empty() || clientID.empty() || keyID.empty() || keyBytes.empty()) {
    return core::fail("missing TeamID/ClientID/KeyID/PEM");
  }
  auto key = parseApplePrivateKey(keyBytes);
  if (!key) return core::fail(key.error());
  if (lifetime <= std::chrono::nanoseconds::zero() || lifetime > kMaxAppleSecretLifetime) {
    lifetime = kDefaultAppleSecretLifetime;
  }
  using std::chrono::floor;
  using std::chrono::seconds;
  auto now = std::chrono::system_clock::now();
  auto unix = [](std::chrono::system_clock::time_point t) { return floor<seconds>(t.time_since_epoch()).count(); };
  nlohmann::json header = {{"alg", "ES256"}, {"kid", keyID}, {"typ", "JWT"}};
  nlohmann::json claims = {
      {"iss", teamID},
      {"iat", unix(now)},
      {"exp", unix(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime))},
      {"aud", providerEndpoints().AppleAudience},
      {"sub", clientID},
  };
  std::string signingInput = core::base64Encode(header.dump(), core::Base64::url) + "." + core::base64Encode(claims.dump(), core::Base64::url);
  auto signature = signES256(key->get(), signingInput);
  if (!signature) return core::fail(signature.error());
  return signingInput + "." + core::base64Encode(*signature, core::Base64::url);
}

}  // namespace veltrano::auth
