/*
 * Checks the cipher layer against fixed vectors and against itself: method lookup by name,
 * password and session key derivation, decoding of recorded streams, the encoder's chunk sizes,
 * round trips, tamper refusal and single-packet sealing. Two helpers carry most of the tests.
 * encode_all runs one StreamEncoder over a whole buffer. decode_all replays a wire to a
 * StreamDecoder in fixed-size pieces, as a socket would, and collects the plaintext each step
 * reports. Every key comes from derive_key over kPassword, so all the recorded vectors depend on
 * that password.
 */
#include "tun2socks/cipher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace veltrano::tun2socks {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits per byte, so an odd trailing digit is ignored; a non-hex pair makes
// std::stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes two lower-case digits per byte, so the text is twice as long as the data and compares
// directly with the recorded vectors.
std::string to_hex(std::span<const std::uint8_t> data) {
  std::string out;
  for (std::uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

// Every helper and test derives its key from this password, so changing it invalidates each
// recorded vector below.
constexpr std::string_view kPassword = "veltrano-test";
// Seven bytes of target address (10.0.0.2:80) and a request: what a client sends first.
const std::string kRequest = std::string("\x01\x0a\x00\x00\x02\x00\x50", 7) + "GET / HTTP/1.0\r\n\r\n";

// Feeds `wire` to a decoder in pieces of `piece` bytes, as a socket might deliver it.
std::expected<std::string, std::string> decode_all(const Method& method, Bytes wire, std::size_t piece) {
  StreamDecoder decoder(method, derive_key(kPassword, method.key_size));
  std::string plain;
  std::size_t available = 0;
  std::size_t head = 0;
  // Each outer pass offers piece more bytes, capped at the wire's end. The inner loop then takes
  // as many whole records as those bytes hold, so one delivery may yield several steps or none.
  while (head < wire.size()) {
    available = std::min(wire.size(), available + piece);
    for (;;) {
      // The decoder only ever sees the bytes from head up to what has arrived so far, never bytes
      // a socket would not yet have delivered.
      auto step = decoder.next({wire.data() + head, available - head});
      if (!step) return std::unexpected(step.error());
      // A step that consumes nothing means the next record is not complete in what has arrived, so
      // the loop waits for the next piece.
      if (step->consumed == 0) break;
      // The plaintext is read back out of the wire buffer itself, at plain_offset within the
      // consumed record, so the decoder writes into the bytes it is given; this is why wire is
      // taken by value.
      plain.append(reinterpret_cast<const char*>(wire.data() + head + step->plain_offset), step->plain_size);
      head += step->consumed;
    }
    // Once every byte has been offered and the decoder still waits, the outer loop could make no
    // progress and would spin forever. For a 20-byte wire in pieces of 7, the offers are 7, 14 and
    // 20 bytes, and anything left undecoded after 20 is reported as truncated.
    if (available == wire.size() && head < wire.size()) return std::unexpected(std::string("truncated"));
  }
  return plain;
}

Bytes encode_all(const Method& method, std::span<const std::uint8_t> plain) {
  StreamEncoder encoder(method, derive_key(kPassword, method.key_size));
  // max_output is an upper bound for this input; encode returns the bytes it actually wrote, and
  // the resize trims the rest.
  Bytes out(encoder.max_output(plain.size()));
  out.resize(encoder.encode(plain, out.data()));
  return out;
}

TEST(MethodTable, NamesAreExactAndCarryTheirSizes) {
  struct Case {
    std::string_view name;
    bool known;
    CipherKind kind;
    std::size_t key, iv;
  } cases[] = {
      {"aes-128-gcm", true, CipherKind::aead, 16, 16},        {"aes-256-gcm", true, CipherKind::aead, 32, 32},
      {"chacha20-ietf-poly1305", true, CipherKind::aead, 32, 32}, {"aes-128-cfb", true, CipherKind::stream, 16, 16},
      {"aes-192-cfb", true, CipherKind::stream, 24, 16},      {"aes-256-cfb", true, CipherKind::stream, 32, 16},
      {"aes-128-ctr", true, CipherKind::stream, 16, 16},      {"aes-192-ctr", true, CipherKind::stream, 24, 16},
      {"aes-256-ctr", true, CipherKind::stream, 32, 16},      {"chacha20-ietf", true, CipherKind::stream, 32, 12},
      {"xchacha20", true, CipherKind::stream, 32, 24},        {"AES-256-GCM", false, {}, 0, 0},
      {"rc4-md5", false, {}, 0, 0},                           {"", false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    // Lookup is by exact name: the upper-case spelling, an unlisted method and the empty name all
    // return null, and the ASSERT stops the loop before a null is dereferenced.
    const Method* method = find_method(c.name);
    ASSERT_EQ(method != nullptr, c.known) << c.name;
    if (!method) continue;
    EXPECT_EQ(method->kind, c.kind) << c.name;
    EXPECT_EQ(method->key_size, c.key) << c.name;
    EXPECT_EQ(method->iv_size, c.iv) << c.name;
  }
}

// Expected keys from `openssl enc -md md5 -nosalt -k veltrano-test -P` (its key and IV are one
// derivation cut in two).
TEST(KeyDerivation, MatchesTheClassicPasswordDerivation) {
  // The 24- and 32-byte keys start with the 16-byte key, so each length is a cut of one derived
  // sequence.
  EXPECT_EQ(to_hex(derive_key(kPassword, 16)), "7adc69d7c2da73abe4d52f1d8cf526b2");
  EXPECT_EQ(to_hex(derive_key(kPassword, 24)), "7a0017303332ae1c2efb9a1e973e7b4adeb59b87ca5fde5b");
  EXPECT_EQ(to_hex(derive_key(kPassword, 32)), "7a291e9795135aa8196643ef1d5cd06ff05c774ca73000028cbcaaace660ac7e");
}

// Session keys and streams below were produced by an independent implementation (Python's
// cryptography package: HKDF-SHA1, ChaCha20-Poly1305, AES-GCM, AES-CTR/CFB, ChaCha20).
TEST(KeyDerivation, SessionSubkeyIsHkdfSha1OverTheSalt) {
  Bytes salt32(32), salt16(16);
  for (std::size_t i = 0; i < 32; ++i) salt32[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 16; ++i) salt16[i] = static_cast<std::uint8_t>(i);
  // The salt bytes run 0, 1, 2 and so on, and each salt is as long as its master key. The subkey
  // keeps the master key's length: 32 bytes give 64 hex digits, and 16 bytes give 32.
  EXPECT_EQ(to_hex(session_subkey(derive_key(kPassword, 32), salt32)),
            "0f280ac1fe0384819d871082141022bae3d2a1727ff208f8d64f951d0024c7cb");
  EXPECT_EQ(to_hex(session_subkey(derive_key(kPassword, 16), salt16)), "6c9928ef5f68c9a6dbfac11c4d7e6849");
}

TEST(StreamDecoder, ReadsStreamsOfAnIndependentImplementation) {
  const std::string five = kRequest + kRequest + kRequest + kRequest + kRequest;
  struct Case {
    std::string_view method;
    std::string_view wire;
    std::string plain;
  } cases[] = {
      {"chacha20-ietf-poly1305",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f56293bb41084c59537b91c4891b53de23cf6dafba70a3"
       "5a6b48155800d34fee06a202ccc64e787b4eefce93d1fc64a84226d9afd3998650e8e3d0c",
       kRequest},
      {"aes-128-gcm",
       "000102030405060708090a0b0c0d0e0ff846e5cb40f5453aa7eee6e851d5823e861ef7fbb26a7460699d469dfce905e085fa5ce62bfe4c2"
       "23a58c696e21718fb7bf163dfbe7e2c1469f85a",
       kRequest},
      {"aes-128-ctr",
       "6465666768696a6b6c6d6e6f70717273874915e73a0fcc06df9cd0a7664185a8bb471c8493568324aaeea3a9733b2e43b2ebdb544cd264f"
       "4edcd4feeb3b65343762ad3685c88200e93e72d1d4542b579cd671f5a91ca4e01cfab9c9183e4bbc607df1d7f90c8fd531633dc317e0f62"
       "faa1db93d95276f291ed4bc758e9b695aa89478335ab26da0219e6a457cc",
       five},
      {"aes-192-cfb",
       "6465666768696a6b6c6d6e6f707172730f64c08c26def7db029419876638ed6d713f0ecb014ff558e62ff6a40aea7b204a7b780f514e865"
       "7edfc6e4e6d290b8d5c6236046f3272d3b9d2cdab3fe007302fcd3de6fd7a26fffb09a163bcc31b36354c12ce88f09d8d5aa88cbfee960e"
       "149698468300f76e4d175e9b80d3c48588a02d303d146b08fe1f6cee6720",
       five},
      {"chacha20-ietf",
       "6465666768696a6b6c6d6e6fd5c3a5fd06108c8544010d65ff121d7bba5c3f1eeacfa9c811c436365fe259d4e8425d87fa87b24fbe1d014"
       "56843f5384974e6f43bbd3cec0a28277d583d47c3fcb74d7ebb766880b83730c167fd457487eed7db6adfd072057430bbed2e203e38f6be"
       "c064d519547d7de01df04f48e4c66d76aadc54740bc2e03dd4c5",
       five},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 7 and 63 bytes split the leading bytes, length fields and tags across
    // deliveries, while 4096 delivers each whole wire at once. The plaintext must not depend on
    // the split.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{4096}}) {
      auto plain = decode_all(*find_method(c.method), from_hex(c.wire), piece);
      ASSERT_TRUE(plain.has_value()) << c.method << ": " << plain.error();
      EXPECT_EQ(*plain, c.plain) << c.method << " in pieces of " << piece;
    }
  }
}

TEST(StreamEncoder, AeadChunksCarryAtMost0x3FFFBytes) {
  const Method& method = *find_method("aes-256-gcm");
  // One byte more than kMaxChunkPayload forces a second chunk that carries exactly one byte.
  const Bytes plain(kMaxChunkPayload + 1, 0x5a);
  // With 0x3FFF as the limit, the expected size is 32 + (2 + 16 + 16383 + 16) + (2 + 16 + 1 + 16)
  // = 32 + 16417 + 35 = 16484 bytes.
  const Bytes wire = encode_all(method, plain);
  // salt, then [length][tag][0x3FFF bytes][tag], then [length][tag][1 byte][tag]
  EXPECT_EQ(wire.size(), 32 + (2 + 16 + kMaxChunkPayload + 16) + (2 + 16 + 1 + 16));
  StreamDecoder decoder(method, derive_key(kPassword, 32));
  // The decoder writes plaintext into the buffer it is handed, so it works on a copy and the
  // encoded wire stays intact.
  Bytes copy = wire;
  std::span<std::uint8_t> rest(copy);
  std::vector<std::size_t> sizes;
  while (!rest.empty()) {
    auto step = decoder.next(rest);
    // The whole remaining wire is always offered, so every step must consume something; a step
    // that consumed nothing would loop forever here.
    ASSERT_TRUE(step && step->consumed > 0);
    // Steps that yield no plaintext, such as the one that takes the leading salt, are skipped, so
    // only chunk payload sizes are compared.
    if (step->plain_size > 0) sizes.push_back(step->plain_size);
    rest = rest.subspan(step->consumed);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxChunkPayload, 1}));
}

TEST(StreamEncoder, EveryMethodRoundTripsAcrossOddSplits) {
  Bytes plain(100000);
  // The pattern i * 7 + 3, cut to a byte, repeats every 256 bytes, so bytes that are dropped or
  // misplaced show up as a mismatch.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::string_view name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb",
                                "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf",
                                "xchacha20"}) {
    const Method& method = *find_method(name);
    StreamEncoder encoder(method, derive_key(kPassword, method.key_size));
    Bytes wire;
    // Uneven writes exercise the keystream position across calls.
    for (std::size_t at = 0, size = 1; at < plain.size(); at += size, size = size * 3 % 997 + 1) {
      // The sizes run 1, 4, 13, 40, 121, 364, 96 and so on, always between 1 and 997. The min
      // clamps the last write to what remains, and the loop's increment then steps past the end.
      size = std::min(size, plain.size() - at);
      const std::size_t old = wire.size();
      // The buffer grows by the bound and then shrinks to what encode wrote, so each write appends
      // directly after the previous one.
      wire.resize(old + encoder.max_output(size));
      wire.resize(old + encoder.encode({plain.data() + at, size}, wire.data() + old));
    }
    // Pieces of 1500 bytes do not line up with the writes, so records are split at places the
    // encoder never chose.
    auto decoded = decode_all(method, wire, 1500);
    ASSERT_TRUE(decoded.has_value()) << name;
    EXPECT_EQ(*decoded, std::string(plain.begin(), plain.end())) << name;
  }
}

TEST(StreamDecoder, RefusesTamperedChunks) {
  const Method& method = *find_method("chacha20-ietf-poly1305");
  const Bytes plain(kRequest.begin(), kRequest.end());
  const Bytes wire = encode_all(method, plain);
  struct Case {
    std::size_t offset;
    std::string error;
  } cases[] = {
      {32, "chunk length failed authentication"},           // the length
      {32 + 2 + 3, "chunk length failed authentication"},   // the length's tag
      {32 + 18 + 5, "chunk failed authentication"},         // the payload
      {wire.size() - 1, "chunk failed authentication"},     // the payload's tag
  };
  // This method's wire is a 32-byte salt, a 2-byte length, its 16-byte tag, the payload and the
  // payload's tag. Offset 32 is in the length, 37 is in the length's tag, 55 is 5 bytes into the
  // payload, and the last byte belongs to the payload's tag.
  for (const Case& c : cases) {
    // A fresh copy for each case, so exactly one bit differs from the valid wire.
    Bytes bad = wire;
    bad[c.offset] ^= 0x01;
    auto decoded = decode_all(method, bad, 4096);
    ASSERT_FALSE(decoded.has_value()) << c.offset;
    EXPECT_EQ(decoded.error(), c.error) << c.offset;
  }
}

TEST(Datagram, SealsAndOpensWithEveryMethodAndRefusesTampering) {
  const Bytes plain(kRequest.begin(), kRequest.end());
  for (std::string_view name : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "aes-128-ctr",
                                "chacha20-ietf", "xchacha20"}) {
    const Method& method = *find_method(name);
    const Bytes key = derive_key(kPassword, method.key_size);
    // The buffer is sized exactly to the plaintext plus packet_overhead, and seal_packet must fill
    // all of it.
    Bytes packet(plain.size() + packet_overhead(method));
    ASSERT_EQ(seal_packet(method, key, plain, packet.data()), packet.size()) << name;
    // open_packet is given a writable span, so it opens a copy and leaves packet untouched for the
    // tamper check.
    Bytes copy = packet;
    auto opened = open_packet(method, key, copy);
    ASSERT_TRUE(opened.has_value()) << name;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain) << name;
    // A packet shorter than iv_size cannot even hold the IV, and every method must refuse it.
    EXPECT_FALSE(open_packet(method, key, std::span(copy).first(method.iv_size - 1)).has_value()) << name;
    // Stream methods carry no authentication tag, so an altered byte would only change the
    // plaintext; refusal is therefore checked for AEAD methods only.
    if (method.kind == CipherKind::aead) {
      // Flips the top bit of the last byte, which lies in the tag.
      packet.back() ^= 0x80;
      auto tampered = open_packet(method, key, packet);
      ASSERT_FALSE(tampered.has_value()) << name;
      EXPECT_EQ(tampered.error(), "datagram failed authentication");
    }
  }
}

}  // namespace
}  // namespace veltrano::tun2socks
