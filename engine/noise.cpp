/*
 * Implements the Noise IKpsk2 handshake over X25519, ChaCha20-Poly1305 and BLAKE2s. The initiator
 * calls create_initiation and then consume_response. The responder calls consume_initiation,
 * accept_initiation and then create_response. Both sides finish with derive_session. The running
 * hash and chaining key live in Handshake, whose state the two middle steps check. Public values
 * go through mix_hash and Diffie-Hellman results through kdf.
 */
#include "engine/noise.h"

#include <cstring>
#include <string_view>

#include "engine/messages.h"

namespace veltrano::engine {
namespace {

// The construction name seeds the chaining key and the identifier enters the starting hash. Both
// must match the peer's byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct InitialState {
  Key chaining_key;
  Hash hash;
};

const InitialState& initial_state() {
  // Computed once on first use; a function-local static makes that initialisation thread-safe.
  static const InitialState state = [] {
    InitialState s;
    s.chaining_key = blake2s({text(kConstruction)});
    s.hash = blake2s({s.chaining_key, text(kIdentifier)});
    return s;
  }();
  return state;
}

void mix_hash(Hash& hash, Bytes data) { hash = blake2s({hash, data}); }

// Nonce 0 is enough because every key passed in here comes fresh from kdf and seals or opens one
// payload.
void seal_once(const Key& key, Bytes plain, const Hash& ad, std::uint8_t* out) {
  ChaChaPoly aead;
  aead.seal(key, 0, plain, ad, out);
}

bool open_once(const Key& key, Bytes sealed, const Hash& ad, std::uint8_t* out) {
  ChaChaPoly aead;
  return aead.open(key, 0, sealed, ad, out);
}

}  // namespace

Timestamp tai64n(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  // Clearing the low 24 bits means the timestamp only advances in steps of 2^24 ns, about 16.8 ms.
  nanos &= ~((1u << 24) - 1);
  // A fixed offset is added to the seconds. The seconds are written big-endian in bytes 0–7 and
  // the nanoseconds big-endian in bytes 8–11.
  const std::uint64_t tai = 0x400000000000000aULL + static_cast<std::uint64_t>(seconds.count());
  Timestamp out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void Handshake::clear() {
  state = State::zeroed;
  wipe(hash);
  wipe(chaining_key);
  wipe(local_ephemeral);
  wipe(remote_ephemeral);
  local_index = 0;
  remote_index = 0;
}

// Afterwards create_initiation refuses until precomputed_static_static is set again.
void Handshake::forget_keys() {
  clear();
  wipe(preshared_key);
  wipe(precomputed_static_static);
}

ConsumedInitiation::~ConsumedInitiation() {
  wipe(hash);
  wipe(chaining_key);
}

SessionKeys::~SessionKeys() {
  wipe(send);
  wipe(receive);
}

bool create_initiation(const StaticIdentity& identity, Handshake& hs, std::uint32_t local_index, const Timestamp& now,
                       std::uint8_t* out) {
  if (!identity.has_key || is_zero(hs.precomputed_static_static)) return false;
  const auto& init = initial_state();
  hs.chaining_key = init.chaining_key;
  // The initiator hashes in the responder's static key, and the responder hashes its own public
  // key in consume_initiation, so both sides start from the same value.
  hs.hash = blake2s({init.hash, hs.remote_static});
  hs.local_ephemeral = x25519_generate();
  const Key ephemeral_public = x25519_public(hs.local_ephemeral);

  // Zeroing the buffer leaves mac1 and mac2 zero for the caller to fill.
  std::memset(out, 0, initiation::kSize);
  store_le32(out + initiation::kSender, local_index);
  std::memcpy(out + initiation::kEphemeral, ephemeral_public.data(), kKeySize);
  kdf(hs.chaining_key, ephemeral_public, &hs.chaining_key);
  mix_hash(hs.hash, ephemeral_public);

  Key shared, key;
  if (!x25519(shared, hs.local_ephemeral, hs.remote_static)) {
    hs.clear();
    return false;
  }
  kdf(hs.chaining_key, shared, &hs.chaining_key, &key);
  // The hash absorbs ciphertext plus tag, bytes the responder sees identically.
  seal_once(key, identity.public_key, hs.hash, out + initiation::kStatic);
  mix_hash(hs.hash, {out + initiation::kStatic, kKeySize + kTagSize});

  // The static-static secret is precomputed per peer, which saves a second x25519 call here.
  kdf(hs.chaining_key, hs.precomputed_static_static, &hs.chaining_key, &key);
  seal_once(key, now, hs.hash, out + initiation::kTimestamp);
  mix_hash(hs.hash, {out + initiation::kTimestamp, now.size() + kTagSize});
  wipe(shared);
  wipe(key);

  hs.local_index = local_index;
  hs.state = Handshake::State::initiation_created;
  return true;
}

// msg must hold at least initiation::kSize bytes; no length is checked here.
std::optional<ConsumedInitiation> consume_initiation(const StaticIdentity& identity, const std::uint8_t* msg) {
  if (!identity.has_key) return std::nullopt;
  const auto& init = initial_state();
  // Nothing is written into a Handshake here. The caller can identify the peer by remote_static
  // and vet the timestamp before accept_initiation commits the results.
  ConsumedInitiation c;
  c.sender = load_le32(msg + initiation::kSender);
  std::memcpy(c.remote_ephemeral.data(), msg + initiation::kEphemeral, kKeySize);
  c.hash = blake2s({init.hash, identity.public_key});
  c.chaining_key = init.chaining_key;
  kdf(c.chaining_key, c.remote_ephemeral, &c.chaining_key);
  mix_hash(c.hash, c.remote_ephemeral);

  // The chain of `ok` checks sends every failure through the wipes below.
  Key shared, key;
  bool ok = x25519(shared, identity.private_key, c.remote_ephemeral);
  if (ok) {
    kdf(c.chaining_key, shared, &c.chaining_key, &key);
    ok = open_once(key, {msg + initiation::kStatic, kKeySize + kTagSize}, c.hash, c.remote_static.data());
  }
  if (ok) {
    mix_hash(c.hash, {msg + initiation::kStatic, kKeySize + kTagSize});
    // The static-static secret is computed here because the initiator's static key is only known
    // after decryption.
    ok = x25519(shared, identity.private_key, c.remote_static);
  }
  if (ok) {
    kdf(c.chaining_key, shared, &c.chaining_key, &key);
    ok = open_once(key, {msg + initiation::kTimestamp, c.timestamp.size() + kTagSize}, c.hash, c.timestamp.data());
  }
  wipe(shared);
  wipe(key);
  if (!ok) return std::nullopt;
  mix_hash(c.hash, {msg + initiation::kTimestamp, c.timestamp.size() + kTagSize});
  return c;
}

void accept_initiation(Handshake& hs, const ConsumedInitiation& consumed) {
  hs.hash = consumed.hash;
  hs.chaining_key = consumed.chaining_key;
  hs.remote_ephemeral = consumed.remote_ephemeral;
  hs.remote_index = consumed.sender;
  hs.last_timestamp = consumed.timestamp;
  hs.state = Handshake::State::initiation_consumed;
}

bool create_response(Handshake& hs, std::uint32_t local_index, std::uint8_t* out) {
  if (hs.state != Handshake::State::initiation_consumed) return false;
  std::memset(out, 0, response::kSize);
  store_le32(out + response::kSender, local_index);
  store_le32(out + response::kReceiver, hs.remote_index);

  hs.local_ephemeral = x25519_generate();
  const Key ephemeral_public = x25519_public(hs.local_ephemeral);
  std::memcpy(out + response::kEphemeral, ephemeral_public.data(), kKeySize);
  kdf(hs.chaining_key, ephemeral_public, &hs.chaining_key);
  mix_hash(hs.hash, ephemeral_public);

  Key shared;
  if (!x25519(shared, hs.local_ephemeral, hs.remote_ephemeral)) return false;
  kdf(hs.chaining_key, shared, &hs.chaining_key);
  if (!x25519(shared, hs.local_ephemeral, hs.remote_static)) return false;
  kdf(hs.chaining_key, shared, &hs.chaining_key);
  wipe(shared);

  Key tau, key;
  // One kdf over the preshared key yields the new chaining key, tau (which only enters the hash),
  // and the key that seals the empty payload.
  kdf(hs.chaining_key, hs.preshared_key, &hs.chaining_key, &tau, &key);
  mix_hash(hs.hash, tau);
  // An empty plaintext leaves just the tag, which shows the initiator that both sides derived the
  // same keys.
  seal_once(key, {}, hs.hash, out + response::kEmpty);
  mix_hash(hs.hash, {out + response::kEmpty, kTagSize});
  wipe(tau);
  wipe(key);

  hs.local_index = local_index;
  hs.state = Handshake::State::response_created;
  return true;
}

bool consume_response(const StaticIdentity& identity, Handshake& hs, const std::uint8_t* msg) {
  if (hs.state != Handshake::State::initiation_created || !identity.has_key) return false;
  // Working on copies means a response that fails to authenticate leaves hs untouched, still in
  // initiation_created, so a later genuine response can succeed.
  Hash hash = hs.hash;
  Key chaining_key = hs.chaining_key;
  Key remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg + response::kEphemeral, kKeySize);
  kdf(chaining_key, remote_ephemeral, &chaining_key);
  mix_hash(hash, remote_ephemeral);

  Key shared, tau, key;
  bool ok = x25519(shared, hs.local_ephemeral, remote_ephemeral);
  if (ok) {
    kdf(chaining_key, shared, &chaining_key);
    ok = x25519(shared, identity.private_key, remote_ephemeral);
  }
  if (ok) {
    kdf(chaining_key, shared, &chaining_key);
    kdf(chaining_key, hs.preshared_key, &chaining_key, &tau, &key);
    mix_hash(hash, tau);
    std::uint8_t nothing[1];
    ok = open_once(key, {msg + response::kEmpty, kTagSize}, hash, nothing);
  }
  if (ok) {
    mix_hash(hash, {msg + response::kEmpty, kTagSize});
    hs.hash = hash;
    hs.chaining_key = chaining_key;
    hs.remote_ephemeral = remote_ephemeral;
    hs.remote_index = load_le32(msg + response::kSender);
  }
  wipe(shared);
  wipe(tau);
  wipe(key);
  wipe(hash);
  wipe(chaining_key);
  return ok;
}

SessionKeys derive_session(Handshake& hs, bool initiator) {
  SessionKeys keys;
  Key first, second;
  // One kdf over the final chaining key yields both keys. The responder swaps them, so each side's
  // send key is the other's receive key.
  kdf(hs.chaining_key, {}, &first, &second);
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  wipe(first);
  wipe(second);
  // The handshake is cleared once the keys exist, so it cannot be continued.
  hs.clear();
  return keys;
}

}  // namespace veltrano::engine
