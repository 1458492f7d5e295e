// mac1/mac2 on handshake messages and the cookie replies a loaded responder sends instead of answering.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/clock.h"
#include "engine/crypto.h"

namespace veltrano::engine {

inline constexpr std::chrono::seconds kCookieRefreshTime{120};

// The responder's side: checks MACs on arriving handshake messages and makes cookie replies.
// Thread-safe.
class CookieChecker {
 public:
  CookieChecker() = default;
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;
  ~CookieChecker() { wipe(secret_); }

  void set_public_key(const Key& our_public);
  // `message` is a whole handshake message; its last 32 bytes are mac1 and mac2.
  bool check_mac1(Bytes message) const;
  bool check_mac2(Bytes message, Bytes source, SteadyTime now);
  // Writes a 64-byte cookie reply to `message` (type field left for the caller).
  void make_reply(Bytes message, std::uint32_t receiver, Bytes source, SteadyTime now, std::uint8_t* out);

 private:
  Mac cookie_for(Bytes source, SteadyTime now);  // needs mutex_

  mutable std::mutex mutex_;
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  std::optional<SteadyTime> secret_time_;
};

// The initiator's side, one per peer: adds MACs to outgoing handshake messages and takes cookies.
// Guarded by the owning peer's lock.
class CookieGenerator {
 public:
  CookieGenerator() = default;
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;
  ~CookieGenerator() { wipe(cookie_); }

  void set_peer_public_key(const Key& peer_public);
  void add_macs(MutableBytes message, SteadyTime now);
  // Takes a cookie reply addressed to the last message we sent.
  bool consume_reply(const std::uint8_t* reply, SteadyTime now);

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  std::optional<SteadyTime> cookie_time_;
  std::optional<Mac> last_mac1_;
};

}  // namespace veltrano::engine
