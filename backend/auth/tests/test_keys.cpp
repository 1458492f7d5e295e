/*
 * Test helpers that create OpenSSL keys, serialise them as PKCS#8 or SEC1 in DER or PEM, derive a
 * public-only key and check ES256 JWT signatures. derOf drives an i2d-style encoder and pemOf
 * drives a PEM writer into a memory BIO, and both throw on failure.
 */
#include "auth/tests/test_keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "core/base64.h"

namespace veltrano::auth::testing {

namespace {

template <typename Encode>
std::string derOf(Encode encode) {
  // A null buffer pointer makes the encoder allocate the output itself, so the bytes are copied
  // into a string before OPENSSL_free releases them.
  unsigned char* buf = nullptr;
  int n = encode(&buf);
  if (n <= 0) throw std::runtime_error("DER encoding failed");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

template <typename Write>
std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (write(bio.get()) != 1) throw std::runtime_error("PEM encoding failed");
  char* data = nullptr;
  // The returned pointer points into the BIO's own buffer, so the string has to be built before
  // the unique_ptr frees the BIO on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

PrivateKey generateKey(const char* algorithm, const char* curve) {
  // Only algorithms that need a curve take it as an extra argument, hence the two calls.
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return PrivateKey(key);
}

std::string pkcs8DER(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                  &PKCS8_PRIV_KEY_INFO_free);
  return derOf([&](unsigned char** buf) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), buf); });
}

std::string sec1DER(EVP_PKEY* key) {
  return derOf([&](unsigned char** buf) { return i2d_PrivateKey(key, buf); });
}

std::string pkcs8PEM(EVP_PKEY* key) {
  return pemOf([&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string sec1PEM(EVP_PKEY* key) {
  return pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The key is round-tripped through DER so the result carries no private part; a decode failure
// passes null into PrivateKey.
PrivateKey publicHalf(EVP_PKEY* key) {
  std::string spki = derOf([&](unsigned char** buf) { return i2d_PUBKEY(key, buf); });
  auto p = reinterpret_cast<const unsigned char*>(spki.data());
  return PrivateKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

bool verifyES256(const std::string& jwt, EVP_PKEY* publicKey) {
  // A JWS ES256 signature is r and s as two 32-byte big-endian numbers, but OpenSSL verifies DER.
  // The pair is therefore rebuilt as an ECDSA_SIG, which takes ownership of both BIGNUMs, and then
  // re-encoded. The signed input is everything before the last dot.
  std::size_t lastDot = jwt.rfind('.');
  std::string input = jwt.substr(0, lastDot);
  std::string raw = core::base64Decode(std::string_view(jwt).substr(lastDot + 1), core::Base64::url).value();
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  std::string der = derOf([&](unsigned char** buf) { return i2d_ECDSA_SIG(sig, buf); });
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace veltrano::auth::testing
