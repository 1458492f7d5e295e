// Cryptographic primitives of the WireGuard protocol: BLAKE2s hashing and MACs, the HKDF
// construction over HMAC-BLAKE2s, X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

struct evp_cipher_ctx_st;

namespace veltrano::engine {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Overwrites memory in a way the compiler does not remove.
void secure_zero(void* data, std::size_t size);
template <class T>
void wipe(T& object) {
  secure_zero(&object, sizeof object);
}
bool is_zero(Bytes data);

// An allocator that zeroes memory before giving it back, for containers that hold key material
// (growing and shrinking leave no copies behind).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
// Text that may hold keys (configuration requests and answers).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A key that zeroes itself when it goes away.
struct SecretKey {
  SecretKey() = default;
  SecretKey(const Key& key) : bytes(key) {}  // NOLINT(google-explicit-constructor): stands in for a Key
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_zero(bytes.data(), bytes.size()); }
  Key bytes{};
};
// Constant-time comparison of two equally long byte strings.
bool equal_secret(Bytes a, Bytes b);

void random_bytes(MutableBytes out);
std::uint32_t random_u32();

// HASH(a || b || ...): BLAKE2s with a 32-byte output.
Hash blake2s(std::initializer_list<Bytes> parts);
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC(key, data) over BLAKE2s.
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n(chaining_key, input): fills one to three outputs.
void kdf(const Key& chaining_key, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// A fresh, clamped X25519 private key.
Key x25519_generate();
Key x25519_public(const Key& private_key);
// Diffie-Hellman; false when the result is the all-zero point (a low-order public key).
bool x25519(Key& shared, const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || little-endian 64-bit counter. One object per thread:
// it keeps its OpenSSL contexts so that per-packet work needs no allocation.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Encrypts `plain` into `out` (plain.size() + kTagSize bytes; may alias plain).
  void seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
  // Decrypts `sealed` (ciphertext + tag) into `out` (sealed.size() - kTagSize bytes; may alias).
  bool open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);
  // Overwrites the key the contexts were last set up with.
  void forget_key();

  // The calling thread's object, for the data path.
  static ChaChaPoly& of_this_thread();

 private:
  // A context and the key it was last set up with. Setting a key goes through OpenSSL's parameter
  // handling: a run of packets under one key sets it once and then only each packet's nonce.
  struct Context {
    evp_cipher_ctx_st* ctx;
    Key key{};
    bool keyed = false;
  };
  // False when OpenSSL failed.
  static bool start(Context& context, const Key& key, std::uint64_t counter, bool encrypt);

  Context encrypt_;
  Context decrypt_;
};

// XChaCha20-Poly1305 for cookie replies.
void xchacha_seal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plain, Bytes ad,
                  std::uint8_t* out);
bool xchacha_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes sealed, Bytes ad,
                  std::uint8_t* out);

}  // namespace veltrano::engine
