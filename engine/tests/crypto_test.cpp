/*
 * Tests the engine's hashing, key agreement, authenticated encryption and Noise handshake
 * functions. Primitives are checked against fixed hex outputs, against inputs they must refuse,
 * and in one case against fresh contexts. The handshake tests run create_initiation,
 * consume_initiation, accept_initiation, create_response, consume_response and derive_session in
 * that order between two Party objects. Each Party must learn the other's public key, the
 * preshared key and the precomputed static-static secret before it can take part.
 */
#include "engine/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/messages.h"
#include "engine/noise.h"
#include "test_util.h"

namespace veltrano::engine {
namespace {

using test::from_hex;
using test::sequence_key;
using test::text;
using test::to_hex;

// Expected values computed independently (Python hashlib/hmac and the cryptography package).
TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(to_hex(blake2s({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The digest must not change when the input is split across several spans, so blake2s hashes the
  // spans as one concatenated message.
  EXPECT_EQ(to_hex(blake2s({text("a"), text("bc")})), to_hex(blake2s({text("abc")})));
  const Key key = sequence_key(0);
  EXPECT_EQ(to_hex(blake2s_mac(key, {text("hello")})), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(to_hex(hmac_blake2s(key, {text("hello")})), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
  Key t1, t2, t3;
  // One call fills all three output keys from the same key and input, and each output is checked
  // separately.
  kdf(key, text("input"), &t1, &t2, &t3);
  EXPECT_EQ(to_hex(t1), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(to_hex(t2), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(to_hex(t3), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");

  const Key a = sequence_key(0), b = sequence_key(32);
  EXPECT_EQ(to_hex(x25519_public(a)), "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  EXPECT_EQ(to_hex(x25519_public(b)), "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  Key shared;
  ASSERT_TRUE(x25519(shared, a, x25519_public(b)));
  EXPECT_EQ(to_hex(shared), "9663aa1da97e848a914a436d04163dfbb89178f107f1b5b77ed3854203382854");

  ChaChaPoly aead;
  // The sealed output holds the ciphertext followed by the tag: the 15 bytes of "veltrano packet"
  // plus kTagSize.
  std::uint8_t sealed[15 + kTagSize];
  // The counter 5 serves as the nonce, and "ad" is authenticated but not encrypted, so it does not
  // appear in the output.
  aead.seal(key, 5, text("veltrano packet"), text("ad"), sealed);
  EXPECT_EQ(to_hex(sealed), "556dfa7e37442951abda582b4ed044d3f410f415dda1b99c0660f1332c5ca7");
}

// One context serves runs of packets under changing keys (it keeps the last key and sets only the
// nonce while the key stays): every packet seals and opens as in a fresh context.
TEST(Crypto, AeadKeepsEachPacketsOwnKeyAcrossRuns) {
  const Key a = sequence_key(1), b = sequence_key(2);
  struct Step {
    const Key* key;
    std::uint64_t counter;
    bool forget_first;
  };
  // The steps switch between keys a and b, repeat counter 2 and make the context forget its key at
  // two points. Any stale key or nonce that the context carries from one step to the next would
  // show up as a mismatch.
  const Step steps[] = {{&a, 0, false}, {&a, 1, false}, {&b, 1, false}, {&a, 2, false},
                        {&a, 2, true},  {&b, 7, false}, {&b, 8, false}, {&a, 9, true}};
  ChaChaPoly shared;
  for (const auto& step : steps) {
    if (step.forget_first) shared.forget_key();
    std::uint8_t expected[4 + kTagSize], sealed[4 + kTagSize], plain[4];
    // A throwaway context for each step gives the output that the long-lived context must match
    // byte for byte.
    ChaChaPoly().seal(*step.key, step.counter, text("data"), {}, expected);
    shared.seal(*step.key, step.counter, text("data"), {}, sealed);
    EXPECT_EQ(to_hex(sealed), to_hex(expected)) << step.counter;
    EXPECT_TRUE(shared.open(*step.key, step.counter, sealed, {}, plain)) << step.counter;
    // Opening with the other key has to fail, which shows the shared context used this step's key
    // rather than one left from an earlier step.
    const Key& other = step.key == &a ? b : a;
    EXPECT_FALSE(shared.open(other, step.counter, sealed, {}, plain)) << step.counter;
  }
}

TEST(Crypto, X25519RejectsLowOrderPoints) {
  Key shared;
  // x25519 must report failure for both of these public inputs instead of returning a shared
  // value.
  EXPECT_FALSE(x25519(shared, x25519_generate(), Key{}));
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(x25519(shared, x25519_generate(), one));
}

TEST(Crypto, AeadRejectsTamperingAndWrongParameters) {
  const Key key = sequence_key(7);
  ChaChaPoly aead;
  std::uint8_t sealed[4 + kTagSize];
  aead.seal(key, 9, text("data"), {}, sealed);
  std::uint8_t plain[4];
  ASSERT_TRUE(aead.open(key, 9, sealed, {}, plain));
  EXPECT_EQ(std::memcmp(plain, "data", 4), 0);
  // Each check below changes exactly one input: the counter, the key, the associated data, one
  // ciphertext bit, and finally the length (3 bytes, shorter than a tag).
  EXPECT_FALSE(aead.open(key, 10, sealed, {}, plain));
  EXPECT_FALSE(aead.open(sequence_key(8), 9, sealed, {}, plain));
  EXPECT_FALSE(aead.open(key, 9, sealed, text("x"), plain));
  sealed[0] ^= 1;
  EXPECT_FALSE(aead.open(key, 9, sealed, {}, plain));
  EXPECT_FALSE(aead.open(key, 9, Bytes(sealed, 3), {}, plain));

  std::array<std::uint8_t, kXNonceSize> nonce{};
  nonce[23] = 1;
  std::uint8_t xsealed[16 + kTagSize], xplain[16];
  // This seals the first 16 bytes of the key as plaintext with "mac1" as associated data, so
  // opening with "mac2" must fail.
  xchacha_seal(key, nonce, Bytes(key.data(), 16), text("mac1"), xsealed);
  ASSERT_TRUE(xchacha_open(key, nonce, xsealed, text("mac1"), xplain));
  EXPECT_EQ(std::memcmp(xplain, key.data(), 16), 0);
  EXPECT_FALSE(xchacha_open(key, nonce, xsealed, text("mac2"), xplain));
}

struct Party {
  StaticIdentity identity;
  Handshake handshake;
  // Builds a complete static identity from a private key: the derived public key, and has_key set
  // so the handshake functions accept it.
  explicit Party(const Key& private_key) {
    identity.private_key = private_key;
    identity.public_key = x25519_public(private_key);
    identity.has_key = true;
  }
  void knows(const Party& other, const Key& psk) {
    handshake.remote_static = other.identity.public_key;
    handshake.preshared_key = psk;
    // The static-static secret is computed once here from this party's private key and the other
    // party's public key, as the handshake expects. An ASSERT inside this void helper only leaves
    // the helper, not the test.
    ASSERT_TRUE(x25519(handshake.precomputed_static_static, identity.private_key, other.identity.public_key));
  }
};

TEST(Noise, HandshakeDerivesMatchingKeysOnlyWithTheSamePresharedKey) {
  struct Case {
    Key initiator_psk;
    Key responder_psk;
    bool completes;
  };
  // The cases are both preshared keys zero, both equal and nonzero, and mismatched. With a
  // mismatch the initiation is still consumed and a response is still built; only the initiator's
  // consume_response refuses it.
  const Case cases[] = {{Key{}, Key{}, true}, {sequence_key(1), sequence_key(1), true}, {sequence_key(1), Key{}, false}};
  for (const auto& c : cases) {
    Party initiator(x25519_generate()), responder(x25519_generate());
    initiator.knows(responder, c.initiator_psk);
    responder.knows(initiator, c.responder_psk);
    std::uint8_t init_message[initiation::kSize];
    const Timestamp stamp = tai64n(std::chrono::system_clock::now());
    // The 17 is the initiator's sender index. The responder reads it back as consumed->sender and
    // writes it into the response's receiver field, which is checked below.
    ASSERT_TRUE(create_initiation(initiator.identity, initiator.handshake, 17, stamp, init_message));
    const auto consumed = consume_initiation(responder.identity, init_message);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->remote_static, initiator.identity.public_key);
    EXPECT_EQ(consumed->sender, 17u);
    EXPECT_EQ(consumed->timestamp, stamp);
    accept_initiation(responder.handshake, *consumed);
    std::uint8_t response_message[response::kSize];
    // The responder's index 99 becomes the initiator's remote_index once the response is consumed.
    ASSERT_TRUE(create_response(responder.handshake, 99, response_message));
    EXPECT_EQ(load_le32(response_message + response::kReceiver), 17u);
    ASSERT_EQ(consume_response(initiator.identity, initiator.handshake, response_message), c.completes);
    if (!c.completes) continue;
    EXPECT_EQ(initiator.handshake.remote_index, 99u);
    // The flag marks which side is the initiator, so the keys come out mirrored: each side's send
    // key is the other side's receive key, and the two directions differ.
    const SessionKeys a = derive_session(initiator.handshake, true);
    const SessionKeys b = derive_session(responder.handshake, false);
    EXPECT_EQ(a.send, b.receive);
    EXPECT_EQ(a.receive, b.send);
    EXPECT_NE(a.send, a.receive);
    // After derive_session the initiator's handshake is left zeroed, so its secrets cannot be
    // reused for another session.
    EXPECT_EQ(initiator.handshake.state, Handshake::State::zeroed);
  }
}

TEST(Noise, TamperedOrMisaddressedInitiationIsRejected) {
  Party initiator(x25519_generate()), responder(x25519_generate()), stranger(x25519_generate());
  initiator.knows(responder, Key{});
  std::uint8_t message[initiation::kSize];
  ASSERT_TRUE(create_initiation(initiator.identity, initiator.handshake, 1, tai64n({}), message));
  // The stranger holds a different static key, so it cannot process a message made for the
  // responder.
  EXPECT_FALSE(consume_initiation(stranger.identity, message));
  // Flips one bit in the ephemeral key, in the encrypted static key and inside the timestamp; each
  // change has to make consumption fail.
  for (std::size_t offset : {initiation::kEphemeral, initiation::kStatic, initiation::kTimestamp + 5}) {
    std::uint8_t copy[initiation::kSize];
    std::memcpy(copy, message, sizeof copy);
    copy[offset] ^= 0x40;
    EXPECT_FALSE(consume_initiation(responder.identity, copy)) << offset;
  }
}

TEST(Noise, TimestampsGrowAndHideTheSubSecondPart) {
  using namespace std::chrono;
  // A fixed base time keeps the expected encoding of a stable from one run to the next.
  const system_clock::time_point base{seconds(1700000000)};
  const Timestamp a = tai64n(base + milliseconds(1));
  const Timestamp b = tai64n(base + milliseconds(20));
  const Timestamp c = tai64n(base + seconds(1));
  // a must equal a fixed encoding, and b and c must compare greater byte by byte, so encoded
  // timestamps sort in the same order as the times they come from.
  EXPECT_EQ(to_hex(a), "400000006553f1" "0a" "00000000");
  EXPECT_LT(std::memcmp(a.data(), b.data(), a.size()), 0);
  EXPECT_LT(std::memcmp(b.data(), c.data(), a.size()), 0);
}

}  // namespace
}  // namespace veltrano::engine
