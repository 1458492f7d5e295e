/*
 * Seals and opens stored values with AES-256-GCM through OpenSSL's EVP interface. encryptAESGCM
 * fetches the store key, making one when there is none, draws a random 12-byte nonce and returns
 * nonce | ciphertext | 16-byte tag in one string. decryptAESGCM only loads the key, splits the
 * same layout and returns the plaintext only after the tag checks. A sealed value is always 28
 * bytes longer than its plaintext: five bytes seal to 33.
 */
#include "sealing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/openssl_error.h"
#include "storage.h"
#include "store_key.h"

namespace veltrano::storage {

namespace {

// The nonce is also the GCM IV. 12 bytes is GCM's default IV length, so no IV-length call is
// needed before the key and nonce are set.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

core::Result<std::string> encryptAESGCM(std::string_view plaintext) {
  auto key = getOrCreateAESKey();
  if (!key) return std::unexpected(key.error());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return core::fail(core::opensslError("cipher setup"));
  }
  // One buffer holds the whole result. The nonce is drawn into its first 12 bytes, the ciphertext,
  // as long as the plaintext, follows, and the tag fills the last 16.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(sealed), static_cast<int>(kNonceSize)) != 1) return core::fail(core::opensslError("RAND_bytes"));
  // The cipher was chosen in the first call; this second call sets the key and reads the nonce
  // from the buffer's start, where RAND_bytes just put it.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(core::opensslError("cipher setup"));
  }
  int n = 0;
  // Skipped for an empty plaintext, whose sealed form is the nonce and tag alone, 28 bytes.
  if (!plaintext.empty() && (EVP_EncryptUpdate(ctx.get(), bytes(sealed) + kNonceSize, &n, bytes(plaintext),
                                               static_cast<int>(plaintext.size())) != 1 ||
                             static_cast<std::size_t>(n) != plaintext.size())) {
    return core::fail(core::opensslError("encryption"));
  }
  // GCM writes nothing at Final, so the tag is copied into the 16 bytes right after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + kNonceSize + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(sealed) + kNonceSize + plaintext.size()) != 1) {
    return core::fail(core::opensslError("encryption"));
  }
  return sealed;
}

core::Result<std::string> decryptAESGCM(std::string_view sealed) {
  auto key = loadAESKey();
  if (!key) return std::unexpected(key.error());
  // Under 12 bytes is reported as a plain failure. From 12 to 27 bytes there is a nonce but no
  // full tag, and that counts as failed authentication, the same kind the store reports for damage
  // or a wrong key.
  if (sealed.size() < kNonceSize) return core::fail("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(core::opensslError("cipher setup"));
  }
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the set-tag control takes a writable pointer, while sealed is read-only.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plaintext(body.size(), '\0');
  int n = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &n, bytes(body), static_cast<int>(body.size())) != 1) {
    return core::fail(core::opensslError("decryption"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return core::fail(core::opensslError("decryption"));
  }
  // Final checks the tag. The plaintext, already written by Update, is returned only when the tag
  // matches. ERR_clear_error empties the thread's OpenSSL error queue, so this expected failure
  // leaves no entry behind.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + body.size(), &n) != 1) {
    ERR_clear_error();
    return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  }
  return plaintext;
}

}  // namespace veltrano::storage
