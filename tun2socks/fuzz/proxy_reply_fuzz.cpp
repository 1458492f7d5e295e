// libFuzzer target: what a hostile Shadowsocks server sends back, sealed with the session's real
// key (the server knows it). A TCP stream of chunks whose length fields and sizes the input
// chooses, received in pieces of any size into the relay's buffer; and a UDP reply datagram with
// its address. The decoder must hand over exactly the chunks before the first bad one, refuse that
// one, and always make progress once the buffer is full; a datagram opens to what was sealed, its
// address read only when it is a whole IPv4 address.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tun2socks/cipher.h"
#include "tun2socks/proxy_server.h"

using namespace veltrano::tun2socks;

namespace {

struct AeadMethod {
  const char* name;
  const EVP_CIPHER* (*cipher)();
};
constexpr std::array<AeadMethod, 3> kMethods = {{
    {"aes-128-gcm", EVP_aes_128_gcm},
    {"aes-256-gcm", EVP_aes_256_gcm},
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305},
}};

// The server's side of one TCP session: each seal uses the next nonce, as the protocol has it.
class ServerSealer {
 public:
  ServerSealer(const AeadMethod& method, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& salt)
      : cipher_(method.cipher()), subkey_(session_subkey(key, salt)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~ServerSealer() { EVP_CIPHER_CTX_free(ctx_); }
  ServerSealer(const ServerSealer&) = delete;
  ServerSealer& operator=(const ServerSealer&) = delete;

  void seal(const std::vector<std::uint8_t>& plain, bool forge, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    int len = 0;
    EVP_EncryptInit_ex(ctx_, cipher_, nullptr, subkey_.data(), nonce_.data());
    EVP_EncryptUpdate(ctx_, out.data() + at, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, out.data() + at + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + at + plain.size());
    if (forge) out[at + plain.size()] ^= 1;
    for (auto& byte : nonce_) {
      if (++byte != 0) break;
    }
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<std::uint8_t> subkey_;
  EVP_CIPHER_CTX* ctx_;
  std::array<std::uint8_t, kNonceSize> nonce_{};
};

void fuzz_stream(const Method& method, const AeadMethod& aead, const std::vector<std::uint8_t>& key,
                 FuzzedDataProvider& input) {
  const std::vector<std::uint8_t> salt = input.ConsumeBytes<std::uint8_t>(method.iv_size);
  if (salt.size() != method.iv_size) return;
  ServerSealer server(aead, key, salt);
  std::vector<std::uint8_t> wire = salt;
  std::vector<std::uint8_t> expected;  // what the client must receive
  bool expect_error = false;
  const int chunks = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < chunks && !expect_error; ++i) {
    const std::uint16_t length = input.ConsumeIntegral<std::uint16_t>();
    const bool forge_length = input.ConsumeBool();
    const bool forge_payload = input.ConsumeBool();
    server.seal({static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, forge_length, wire);
    if (forge_length || length == 0 || length > kMaxChunkPayload) {
      expect_error = true;
      break;
    }
    std::vector<std::uint8_t> payload = input.ConsumeBytes<std::uint8_t>(length);
    payload.resize(length, 0x5A);
    server.seal(payload, forge_payload, wire);
    if (forge_payload) {
      expect_error = true;
      break;
    }
    expected.insert(expected.end(), payload.begin(), payload.end());
  }

  // The relay's way of reading: a buffer of fixed capacity, filled by receives of any size, the
  // decoded prefix moved out when no step can be taken.
  StreamDecoder decoder(method, key);
  const std::size_t capacity = 2 * (decoder.max_step() + 2 + 2 * kTagSize);
  std::vector<std::uint8_t> buffer(capacity);
  std::vector<std::uint8_t> received;
  std::size_t head = 0, tail = 0, sent = 0;
  bool failed = false;
  while (!failed) {
    auto step = decoder.next({buffer.data() + head, tail - head});
    if (!step) {
      failed = true;
      break;
    }
    if (step->consumed > 0) {
      if (step->consumed > tail - head || step->plain_offset + step->plain_size > step->consumed) std::abort();
      const std::uint8_t* plain = buffer.data() + head + step->plain_offset;
      received.insert(received.end(), plain, plain + step->plain_size);
      head += step->consumed;
      continue;
    }
    if (head > 0) {
      std::memmove(buffer.data(), buffer.data() + head, tail - head);
      tail -= head;
      head = 0;
    }
    if (tail == capacity) std::abort();  // a full buffer that allows no step: the stream stalls
    if (sent == wire.size()) break;
    const std::size_t piece = std::min({wire.size() - sent, capacity - tail,
                                        input.ConsumeIntegralInRange<std::size_t>(1, capacity)});
    std::memcpy(buffer.data() + tail, wire.data() + sent, piece);
    tail += piece;
    sent += piece;
  }
  if (failed != expect_error) std::abort();
  if (received != expected) std::abort();
}

void fuzz_datagram(const Method& method, const std::vector<std::uint8_t>& key, FuzzedDataProvider& input) {
  const bool forge = input.ConsumeBool();
  const std::vector<std::uint8_t> plain = input.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<std::uint8_t> packet(plain.size() + packet_overhead(method));
  const std::size_t size = seal_packet(method, key, plain, packet.data());
  if (size != packet.size()) std::abort();
  if (forge) packet.back() ^= 1;
  auto opened = open_packet(method, key, packet);
  if (forge) {
    if (opened) std::abort();
    return;
  }
  if (!opened || !std::ranges::equal(*opened, plain)) std::abort();
  Endpoint source;
  const std::size_t address = read_address(*opened, source);
  const bool ipv4 = plain.size() >= kIpv4AddressSize && plain[0] == 1;
  if (address != (ipv4 ? kIpv4AddressSize : 0)) std::abort();
  if (ipv4 && (source.address != load32(&plain[1]) || source.port != load16(&plain[5]))) std::abort();
  // Any bytes at all, as they arrive: refused unless they open.
  std::vector<std::uint8_t> raw(plain);
  (void)open_packet(method, key, raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const AeadMethod& aead = kMethods[input.ConsumeIntegralInRange<std::size_t>(0, kMethods.size() - 1)];
  const Method* method = find_method(aead.name);
  if (method == nullptr) std::abort();
  static const std::vector<std::uint8_t> password_key = derive_key("fuzzing password", 32);
  const std::vector<std::uint8_t> key(password_key.begin(), password_key.begin() + method->key_size);
  if (input.ConsumeBool()) {
    fuzz_stream(*method, aead, key, input);
  } else {
    fuzz_datagram(*method, key, input);
  }
  return 0;
}
