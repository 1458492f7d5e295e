/*
 * Implements the proxy's ciphers on top of OpenSSL and libsodium. find_method resolves a name to a
 * row of the static method table, and derive_key turns the password into the master key. For AEAD
 * methods, session_subkey turns that key and each salt into a session key. CipherState holds one
 * direction's context. StreamEncoder and StreamDecoder create it lazily from the first salt or IV
 * on the wire; seal_packet and open_packet create a fresh one for each datagram. AEAD data goes
 * through seal and open, which advance a nonce counter on every call; stream methods go through
 * crypt, whose keystream runs on across calls.
 */
#include "tun2socks/cipher.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace veltrano::tun2socks {
namespace {

// Each row holds the name, kind, key size and salt/IV size. find_method returns pointers into this
// static array, which is what lets CipherState and the codecs keep a Method reference for their
// whole life.
constexpr std::array kMethods = {
    Method{"aes-128-gcm", CipherKind::aead, 16, 16},
    Method{"aes-256-gcm", CipherKind::aead, 32, 32},
    Method{"chacha20-ietf-poly1305", CipherKind::aead, 32, 32},
    Method{"aes-128-cfb", CipherKind::stream, 16, 16},
    Method{"aes-192-cfb", CipherKind::stream, 24, 16},
    Method{"aes-256-cfb", CipherKind::stream, 32, 16},
    Method{"aes-128-ctr", CipherKind::stream, 16, 16},
    Method{"aes-192-ctr", CipherKind::stream, 24, 16},
    Method{"aes-256-ctr", CipherKind::stream, 32, 16},
    Method{"chacha20-ietf", CipherKind::stream, 32, 12},
    Method{"xchacha20", CipherKind::stream, 32, 24},
};

// Returns nullptr for chacha20-ietf, for xchacha20 and for any unknown name; crypt relies on that
// nullptr to take the libsodium path.
const EVP_CIPHER* openssl_cipher(std::string_view name) {
  if (name == "aes-128-gcm") return EVP_aes_128_gcm();
  if (name == "aes-256-gcm") return EVP_aes_256_gcm();
  if (name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
  if (name == "aes-128-cfb") return EVP_aes_128_cfb128();
  if (name == "aes-192-cfb") return EVP_aes_192_cfb128();
  if (name == "aes-256-cfb") return EVP_aes_256_cfb128();
  if (name == "aes-128-ctr") return EVP_aes_128_ctr();
  if (name == "aes-192-ctr") return EVP_aes_192_ctr();
  if (name == "aes-256-ctr") return EVP_aes_256_ctr();
  return nullptr;  // the ChaCha20 stream ciphers come from libsodium
}

// A little-endian increment over all 12 bytes that carries into the next byte on wrap, so {0xFF,
// 0x00, ...} becomes {0x00, 0x01, ...}. nonce_ starts at zero in every new CipherState.
void increment_nonce(std::uint8_t* nonce) {
  for (std::size_t i = 0; i < kNonceSize; ++i) {
    if (++nonce[i] != 0) break;
  }
}

}  // namespace

// One direction of one session: an AEAD context with its nonce counter, an OpenSSL stream context,
// or a libsodium ChaCha20 stream with its position.
class CipherState {
 public:
  CipherState(const Method& method, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
              bool encrypt)
      : method_(method), ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = openssl_cipher(method.name);
    // An AEAD context is keyed once here with the session subkey and no nonce; seal and open
    // supply the nonce on each call.
    if (method.kind == CipherKind::aead) {
      const std::vector<std::uint8_t> subkey = session_subkey(key, iv);
      EVP_CipherInit_ex(ctx_, cipher, nullptr, subkey.data(), nullptr, encrypt ? 1 : 0);
    } else if (cipher != nullptr) {
      EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    } else {
      // libsodium keeps no context, so the key and nonce are copied here and the keystream is
      // computed on each call from the byte position. Both ChaCha stream methods have 32-byte
      // keys; the nonce is 12 or 24 bytes.
      std::memcpy(sodium_key_.data(), key.data(), sodium_key_.size());
      std::memcpy(sodium_nonce_.data(), iv.data(), iv.size());
    }
  }
  ~CipherState() {
    EVP_CIPHER_CTX_free(ctx_);
    sodium_memzero(sodium_key_.data(), sodium_key_.size());
  }
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // out = seal(in) || tag; in and out may be the same.
  void seal(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    int len = 0;
    // Re-initialising with only the IV sets this message's nonce and keeps the key. The tag lands
    // right after the ciphertext, so out needs size + kTagSize bytes.
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data());
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx_, out + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + size);
    increment_nonce(nonce_.data());
  }

  // Opens `size` bytes of ciphertext followed by its tag, in place.
  bool open(std::uint8_t* data, std::size_t size) {
    int len = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data());
    // The nonce advances before the tag is checked, so it stays in step with the sender's counter
    // whether or not this chunk authenticates.
    increment_nonce(nonce_.data());
    // The expected tag has to be set before DecryptFinal, which returns other than 1 when the
    // computed tag differs.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + size);
    if (EVP_DecryptUpdate(ctx_, data, &len, data, static_cast<int>(size)) != 1) return false;
    return EVP_DecryptFinal_ex(ctx_, data + len, &len) == 1;
  }

  // The keystream continues across calls.
  void crypt(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    if (openssl_cipher(method_.name) != nullptr) {
      int len = 0;
      EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(size));
      return;
    }
    constexpr std::size_t kBlock = 64;
    // First uses up what is left of the keystream block that the previous call's tail saved.
    // Example: after a 10-byte call position_ is 10, so the next call XORs its first 54 bytes with
    // block_[10..63].
    while (size > 0 && position_ % kBlock != 0) {
      *out++ = *in++ ^ block_[position_ % kBlock];
      ++position_;
      --size;
    }
    // Whole 64-byte blocks go straight through libsodium, starting at block index position_ / 64.
    const std::size_t whole = size / kBlock * kBlock;
    if (whole > 0) {
      xor_blocks(out, in, whole);
      position_ += whole;
      in += whole;
      out += whole;
      size -= whole;
    }
    // For a tail shorter than a block, the full keystream block is made by XORing zeros and kept
    // in block_ for the next call; only its first size bytes are used now.
    if (size > 0) {
      block_.fill(0);
      xor_blocks(block_.data(), block_.data(), kBlock);
      for (std::size_t i = 0; i < size; ++i) out[i] = in[i] ^ block_[i];
      position_ += size;
    }
  }

 private:
  void xor_blocks(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    const std::uint64_t counter = position_ / 64;
    // crypto_stream_xchacha20_NONCEBYTES is 24, so a 24-byte IV selects XChaCha20 and a 12-byte IV
    // the IETF variant. counter is the index of the 64-byte block, which is why position_ is
    // divided by 64.
    if (method_.iv_size == crypto_stream_xchacha20_NONCEBYTES) {
      crypto_stream_xchacha20_xor_ic(out, in, size, sodium_nonce_.data(), counter, sodium_key_.data());
    } else {
      crypto_stream_chacha20_ietf_xor_ic(out, in, size, sodium_nonce_.data(), static_cast<std::uint32_t>(counter),
                                         sodium_key_.data());
    }
  }

  const Method& method_;
  EVP_CIPHER_CTX* ctx_;
  std::array<std::uint8_t, kNonceSize> nonce_{};
  std::array<std::uint8_t, 32> sodium_key_{};
  std::array<std::uint8_t, 24> sodium_nonce_{};
  std::array<std::uint8_t, 64> block_{};
  std::uint64_t position_ = 0;
};

// A linear scan with exact, case-sensitive comparison.
const Method* find_method(std::string_view name) {
  for (const Method& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

// Each 16-byte MD5 block hashes the previous block and then the password; the first block hashes
// the password alone. For size 32: D1 = MD5(password), D2 = MD5(D1 || password), key = D1 || D2.
// For size 24 the same two blocks are cut to 24 bytes. Size 0 gives an empty key.
std::vector<std::uint8_t> derive_key(std::string_view password, std::size_t size) {
  std::vector<std::uint8_t> key;
  key.reserve(size + 16);
  std::array<std::uint8_t, 16> block{};
  bool first = true;
  while (key.size() < size) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(md, block.data(), block.size());
    EVP_DigestUpdate(md, password.data(), password.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, block.data(), &len);
    EVP_MD_CTX_free(md);
    key.insert(key.end(), block.begin(), block.end());
    first = false;
  }
  key.resize(size);
  return key;
}

std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  static constexpr std::string_view kInfo = "ss-subkey";
  // The subkey is as long as the master key, so it matches the AEAD cipher's key size.
  std::vector<std::uint8_t> out(key.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t out_size = out.size();
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                              static_cast<int>(kInfo.size()));
  EVP_PKEY_derive(ctx, out.data(), &out_size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

StreamEncoder::StreamEncoder(const Method& method, std::span<const std::uint8_t> key)
    : method_(method), key_(key.begin(), key.end()) {}
StreamEncoder::~StreamEncoder() { sodium_memzero(key_.data(), key_.size()); }

std::size_t StreamEncoder::max_output(std::size_t plain) const {
  // The salt or IV is written only before the first encode; once state_ exists it is not counted.
  const std::size_t header = state_ ? 0 : method_.iv_size;
  if (method_.kind == CipherKind::stream) return header + plain;
  // Each chunk costs a 2-byte length plus two tags. Example: aes-128-gcm before the first call
  // with 20000 bytes makes 2 chunks (16383 + 3617), giving 16 + 20000 + 2 × 34 = 20084.
  const std::size_t chunks = (plain + kMaxChunkPayload - 1) / kMaxChunkPayload;
  return header + plain + chunks * (2 + 2 * kTagSize);
}

std::size_t StreamEncoder::encode(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  std::uint8_t* const start = out;
  if (!state_) {
    // The random salt or IV is written straight to the output and the state is built from those
    // same bytes, which the peer reads first to key its side.
    RAND_bytes(out, static_cast<int>(method_.iv_size));
    state_ = std::make_unique<CipherState>(method_, key_, std::span(out, method_.iv_size), true);
    out += method_.iv_size;
  }
  if (method_.kind == CipherKind::stream) {
    state_->crypt(plain.data(), plain.size(), out);
    return static_cast<std::size_t>(out - start) + plain.size();
  }
  std::size_t at = 0;
  // Empty input writes no chunk, so the encoder never emits a zero-length chunk, which the decoder
  // would reject.
  while (at < plain.size()) {
    const std::size_t size = std::min(kMaxChunkPayload, plain.size() - at);
    // The length is big-endian and sealed as its own message with its own tag. The length and the
    // payload use consecutive nonces.
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    state_->seal(length, 2, out);
    out += 2 + kTagSize;
    state_->seal(plain.data() + at, size, out);
    out += size + kTagSize;
    at += size;
  }
  return static_cast<std::size_t>(out - start);
}

StreamDecoder::StreamDecoder(const Method& method, std::span<const std::uint8_t> key)
    : method_(method), key_(key.begin(), key.end()) {}
StreamDecoder::~StreamDecoder() { sodium_memzero(key_.data(), key_.size()); }

// Example for aes-256-gcm: max(32, 16383 + 16) = 16399. A length header (18 bytes) is smaller than
// either.
std::size_t StreamDecoder::max_step() const { return std::max(method_.iv_size, kMaxChunkPayload + kTagSize); }

std::expected<DecodeStep, std::string> StreamDecoder::next(std::span<std::uint8_t> input) {
  if (!state_) {
    // Nothing is consumed until the whole salt or IV has arrived. The step that builds the state
    // consumes exactly those bytes and yields no plaintext.
    if (input.size() < method_.iv_size) return DecodeStep{};
    state_ = std::make_unique<CipherState>(method_, key_, input.first(method_.iv_size), false);
    return DecodeStep{method_.iv_size, 0, 0};
  }
  if (method_.kind == CipherKind::stream) {
    // A stream method decrypts everything it is offered, in place, because its keystream needs no
    // framing.
    state_->crypt(input.data(), input.size(), input.data());
    return DecodeStep{input.size(), 0, input.size()};
  }
  // AEAD decoding alternates between two steps: a sealed 2-byte length (2 + 16 bytes), then that
  // many payload bytes plus a tag. pending_length_ says which step is due, which is why a length
  // of 0 is rejected rather than stored.
  if (pending_length_ == 0) {
    if (input.size() < 2 + kTagSize) return DecodeStep{};
    if (!state_->open(input.data(), 2)) return std::unexpected(std::string("chunk length failed authentication"));
    const std::size_t length = (std::size_t{input[0]} << 8 | input[1]);
    if (length == 0 || length > kMaxChunkPayload) {
      return std::unexpected(std::string("chunk length out of range"));
    }
    pending_length_ = length;
    return DecodeStep{2 + kTagSize, 0, 0};
  }
  // The chunk's plaintext is left at the start of input, in place of its ciphertext.
  if (input.size() < pending_length_ + kTagSize) return DecodeStep{};
  if (!state_->open(input.data(), pending_length_)) {
    return std::unexpected(std::string("chunk failed authentication"));
  }
  const DecodeStep step{pending_length_ + kTagSize, 0, pending_length_};
  pending_length_ = 0;
  return step;
}

// Example: aes-256-gcm gives 32 + 16 = 48; aes-128-ctr gives 16.
std::size_t packet_overhead(const Method& method) {
  return method.iv_size + (method.kind == CipherKind::aead ? kTagSize : 0);
}

std::size_t seal_packet(const Method& method, std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                        std::uint8_t* out) {
  RAND_bytes(out, static_cast<int>(method.iv_size));
  // Each datagram gets a fresh state keyed from its own salt, so its AEAD nonce starts at zero.
  CipherState state(method, key, std::span(out, method.iv_size), true);
  if (method.kind == CipherKind::aead) {
    state.seal(plain.data(), plain.size(), out + method.iv_size);
  } else {
    state.crypt(plain.data(), plain.size(), out + method.iv_size);
  }
  return method.iv_size + plain.size() + (method.kind == CipherKind::aead ? kTagSize : 0);
}

std::expected<std::span<std::uint8_t>, std::string> open_packet(const Method& method, std::span<const std::uint8_t> key,
                                                                std::span<std::uint8_t> packet) {
  if (packet.size() < packet_overhead(method)) return std::unexpected(std::string("datagram too short"));
  CipherState state(method, key, packet.first(method.iv_size), false);
  std::span<std::uint8_t> body = packet.subspan(method.iv_size);
  // A stream method carries no tag, so the body is only decrypted.
  if (method.kind == CipherKind::stream) {
    state.crypt(body.data(), body.size(), body.data());
    return body;
  }
  // The last 16 bytes are the tag; the size check above guarantees that the packet holds both the
  // salt and the tag.
  body = body.first(body.size() - kTagSize);
  if (!state.open(body.data(), body.size())) return std::unexpected(std::string("datagram failed authentication"));
  return body;
}

}  // namespace veltrano::tun2socks
