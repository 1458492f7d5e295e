// The proxy's ciphers: the method table, the key derived from the password, the framing of a TCP
// stream in each direction, and the sealing of a single UDP datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tun2socks {

enum class CipherKind { aead, stream };

struct Method {
  std::string_view name;
  CipherKind kind;
  std::size_t key_size;
  std::size_t iv_size;  // the salt of an AEAD method, the IV of a stream method
};

// nullptr for a name that is not one of the supported methods (names are case-sensitive).
const Method* find_method(std::string_view name);

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;
inline constexpr std::size_t kNonceSize = 12;

// The classic password-to-key derivation: MD5 blocks, each over the previous block and the password.
std::vector<std::uint8_t> derive_key(std::string_view password, std::size_t size);
// HKDF-SHA1 with info "ss-subkey": the per-session key of an AEAD method.
std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

class CipherState;  // one direction's cipher context

// Encrypts the client's side of a TCP stream. The first output starts with the salt or IV.
class StreamEncoder {
 public:
  StreamEncoder(const Method& method, std::span<const std::uint8_t> key);
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Bytes encode() may write for `plain` bytes of input.
  std::size_t max_output(std::size_t plain) const;
  // Writes the framing of `plain` to `out` (at least max_output bytes) and returns the bytes written.
  std::size_t encode(std::span<const std::uint8_t> plain, std::uint8_t* out);

 private:
  const Method& method_;
  std::vector<std::uint8_t> key_;
  std::unique_ptr<CipherState> state_;
};

// One step of decoding: `consumed` bytes of the input were used up; the plaintext, if any, was
// decrypted in place at [plain_offset, plain_offset + plain_size) of the input.
struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t plain_offset = 0;
  std::size_t plain_size = 0;
};

// Decrypts the server's side of a TCP stream in place. consumed == 0 means more input is needed.
class StreamDecoder {
 public:
  StreamDecoder(const Method& method, std::span<const std::uint8_t> key);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // An error (a chunk that fails authentication, a length above the limit) ends the stream.
  std::expected<DecodeStep, std::string> next(std::span<std::uint8_t> input);
  // The most input one step can need: a salt or a full chunk.
  std::size_t max_step() const;

 private:
  const Method& method_;
  std::vector<std::uint8_t> key_;
  std::unique_ptr<CipherState> state_;
  std::size_t pending_length_ = 0;  // AEAD: length of the chunk whose header was read, 0 if none
};

// A datagram: salt or IV, then the sealed payload. Returns the bytes written to `out`, which has
// room for packet_overhead() more bytes than the payload.
std::size_t packet_overhead(const Method& method);
std::size_t seal_packet(const Method& method, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> plain, std::uint8_t* out);
// Opens a datagram in place; the plaintext lies inside `packet`.
std::expected<std::span<std::uint8_t>, std::string> open_packet(const Method& method,
                                                                std::span<const std::uint8_t> key,
                                                                std::span<std::uint8_t> packet);

}  // namespace veltrano::tun2socks
