/*
 * Wraps OpenSSL and libsodium into the primitives the engine uses: hashing and keyed MACs with
 * BLAKE2s, an HMAC and key derivation built on it, X25519 key agreement, ChaCha20-Poly1305 with
 * counter nonces, and XChaCha20-Poly1305. The algorithm handles and libsodium's setup are created
 * once, on first use, through algorithms(). A primitive that can only fail on allocation or
 * library breakage aborts the process through crypto_failure. A failure that input can cause is
 * returned as false instead: a rejected X25519 key or a failed tag check.
 */
#include "engine/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/thread_scratch.h"

namespace veltrano::engine {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  // The primitives only fail on allocation failure or a broken library; nothing sensible can go on.
  std::fprintf(stderr, "veltrano engine: cryptographic primitive failed: %s\n", what);
  std::abort();
}

// Fetched once. If any algorithm is missing, or libsodium cannot start, the process aborts.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  const EVP_CIPHER* chacha = EVP_chacha20_poly1305();
  Algorithms() {
    if (blake2s == nullptr || blake2s_mac == nullptr || chacha == nullptr) crypto_failure("algorithm fetch");
    if (sodium_init() < 0) crypto_failure("sodium_init");
  }
};

// A function-local static is initialised exactly once, even when several threads call this at the
// same time.
const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

// The first four bytes are zero and the counter follows in little-endian order. For example,
// counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00 00.
void nonce_for(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace

void secure_zero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool is_zero(Bytes data) {
  // The loop ORs every byte and never exits early, so its time does not depend on where a nonzero
  // byte sits. Empty input returns true.
  std::uint8_t acc = 0;
  for (auto b : data) acc |= b;
  return acc == 0;
}

// A size mismatch returns false without comparing any bytes.
bool equal_secret(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void random_bytes(MutableBytes out) {
  // Aborts rather than return bytes that may not be random.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_failure("RAND_bytes");
}

std::uint32_t random_u32() {
  std::uint32_t value;
  random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

Hash blake2s(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) != 1) crypto_failure("blake2s init");
  // The parts are hashed as one concatenation. For example, {a, b} hashes the same as a single
  // span holding a followed by b.
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  Hash out;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &size) != 1 || size != out.size()) crypto_failure("blake2s final");
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2s_mac);
  std::size_t out_size = kMacSize;
  // Asks for a kMacSize-byte output rather than the MAC's default length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) crypto_failure("blake2s mac init");
  for (auto part : parts) EVP_MAC_update(ctx, part.data(), part.size());
  Mac out;
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size()) {
    crypto_failure("blake2s mac final");
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC with BLAKE2s (64-byte block) written out, so that it needs no deprecated API.
  constexpr std::size_t kBlock = 64;
  std::uint8_t block[kBlock] = {};
  // HMAC key handling: a key longer than the 64-byte block is hashed first, and a shorter key is
  // zero-padded to the block. The block is then XORed with the inner pad 0x36, and later with the
  // outer pad 0x5c.
  if (key.size() > kBlock) {
    Hash hashed = blake2s({key});
    std::memcpy(block, hashed.data(), hashed.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) != 1) crypto_failure("hmac init");
  EVP_DigestUpdate(ctx, pad, kBlock);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  Hash inner;
  EVP_DigestFinal_ex(ctx, inner.data(), nullptr);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner.data(), inner.size());
  Hash out;
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  // The key block, the pads and the inner hash are all wiped, because each of them is derived from
  // the key.
  secure_zero(block, sizeof block);
  secure_zero(pad, sizeof pad);
  wipe(inner);
  return out;
}

// An extract step turns chaining_key and input into prk. Expand steps then chain each output into
// the next. out2 and out3 are optional, and out3 is written only when out2 is also given.
void kdf(const Key& chaining_key, Bytes input, Key* out1, Key* out2, Key* out3) {
  Hash prk = hmac_blake2s(chaining_key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  Hash t1 = hmac_blake2s(prk, {Bytes(&one, 1)});
  *out1 = t1;
  if (out2 != nullptr) {
    Hash t2 = hmac_blake2s(prk, {t1, Bytes(&two, 1)});
    *out2 = t2;
    if (out3 != nullptr) {
      Hash t3 = hmac_blake2s(prk, {t2, Bytes(&three, 1)});
      *out3 = t3;
      wipe(t3);
    }
    wipe(t2);
  }
  wipe(t1);
  wipe(prk);
}

Key x25519_generate() {
  Key key;
  random_bytes(key);
  // Clamps the random scalar as X25519 requires.
  key[0] &= 248;
  key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
  return key;
}

Key x25519_public(const Key& private_key) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key out;
  std::size_t size = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &size) != 1) crypto_failure("x25519 public");
  return out;
}

// Returns false and wipes shared when the keys cannot be derived or the result is all zeros.
// Callers must treat false as a refused peer key.
bool x25519(Key& shared, const Key& private_key, const Key& public_key) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) crypto_failure("x25519 keys");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  std::size_t size = shared.size();
  // OpenSSL refuses a derivation that yields the all-zero point; that is a rejected key, not a failure.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub.get()) == 1 &&
                  EVP_PKEY_derive(ctx, shared.data(), &size) == 1 && size == shared.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok || is_zero(shared)) {
    wipe(shared);
    return false;
  }
  return true;
}

// The contexts are bound to the cipher here. The key and nonce are set on each call by start.
ChaChaPoly::ChaChaPoly() : encrypt_{EVP_CIPHER_CTX_new()}, decrypt_{EVP_CIPHER_CTX_new()} {
  if (encrypt_.ctx == nullptr || decrypt_.ctx == nullptr ||
      EVP_EncryptInit_ex(encrypt_.ctx, algorithms().chacha, nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(decrypt_.ctx, algorithms().chacha, nullptr, nullptr, nullptr) != 1) {
    crypto_failure("chacha20-poly1305 context");
  }
}

ChaChaPoly::~ChaChaPoly() {
  wipe(encrypt_.key);
  wipe(decrypt_.key);
  EVP_CIPHER_CTX_free(encrypt_.ctx);
  EVP_CIPHER_CTX_free(decrypt_.ctx);
}

bool ChaChaPoly::start(Context& context, const Key& key, std::uint64_t counter, bool encrypt) {
  std::uint8_t nonce[12];
  nonce_for(counter, nonce);
  // When the key is unchanged, a null key is passed so that only the nonce is reset and the key
  // setup is skipped. The comparison runs in constant time.
  const bool same_key = context.keyed && equal_secret(key, context.key);
  const std::uint8_t* new_key = same_key ? nullptr : key.data();
  if (EVP_CipherInit_ex(context.ctx, nullptr, nullptr, new_key, nonce, encrypt ? 1 : 0) != 1) return false;
  if (!same_key) {
    context.key = key;
    context.keyed = true;
  }
  return true;
}

// out needs plain.size() + kTagSize bytes. The associated data goes in first, and the tag is
// written right after the ciphertext.
void ChaChaPoly::seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  int len = 0;
  if (!start(encrypt_, key, counter, true) ||
      (!ad.empty() && EVP_EncryptUpdate(encrypt_.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(encrypt_.ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(encrypt_.ctx, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(encrypt_.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1) {
    crypto_failure("chacha20-poly1305 seal");
  }
}

bool ChaChaPoly::open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  // The tag is the last kTagSize bytes. Plaintext is written to out before the tag is checked, so
  // callers must discard out when this returns false.
  const std::size_t text = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + text, kTagSize);
  int len = 0;
  if (!start(decrypt_, key, counter, false) ||
      (!ad.empty() && EVP_DecryptUpdate(decrypt_.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(decrypt_.ctx, out, &len, sealed.data(), static_cast<int>(text)) != 1 ||
      EVP_CIPHER_CTX_ctrl(decrypt_.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    return false;
  }
  // Only the final step verifies the tag. A sealed input shorter than kTagSize was already refused
  // above.
  return EVP_DecryptFinal_ex(decrypt_.ctx, out + len, &len) == 1;
}

void ChaChaPoly::forget_key() {
  static const Key kZero{};
  static const std::uint8_t kZeroNonce[12] = {};
  for (Context* context : {&encrypt_, &decrypt_}) {
    // Rekeys both contexts with a fixed key and nonce so the old key no longer sits in OpenSSL's
    // state. Clearing keyed makes the next start load its key in full.
    if (EVP_CipherInit_ex(context->ctx, nullptr, nullptr, kZero.data(), kZeroNonce, context == &encrypt_ ? 1 : 0) != 1) {
      crypto_failure("chacha20-poly1305 reset");
    }
    wipe(context->key);
    context->keyed = false;
  }
}

// Each thread gets its own instance, since the contexts hold per-call state.
ChaChaPoly& ChaChaPoly::of_this_thread() { return thread_scratch<ChaChaPoly>(); }

void xchacha_seal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plain, Bytes ad,
                  std::uint8_t* out) {
  // Called for its side effect: it runs sodium_init before libsodium is used.
  algorithms();
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool xchacha_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes sealed, Bytes ad,
                  std::uint8_t* out) {
  algorithms();
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace veltrano::engine
