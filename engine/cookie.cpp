/*
 * Computes and checks the two MACs at the end of every handshake message, and builds and opens
 * cookie replies. mac1 is keyed with a hash of a label and the receiver's public key. mac2 is
 * keyed with a cookie that the responder derives from the sender's source bytes and a random
 * secret. CookieChecker keeps the responder's keys and secret behind its mutex. CookieGenerator
 * keeps the initiator's keys, the mac1 it last sent and the cookie it last took. add_macs must
 * come before consume_reply, because a reply is only accepted against that stored mac1.
 */
#include "engine/cookie.h"

#include <cstring>
#include <string_view>

#include "engine/messages.h"

namespace veltrano::engine {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// mac1 and mac2 sit together at the tail: mac1 starts kMacsSize bytes before the end and mac2
// starts kMacSize bytes before it.
constexpr std::size_t kMacsSize = 2 * kMacSize;

}  // namespace

void CookieChecker::set_public_key(const Key& our_public) {
  std::lock_guard lock(mutex_);
  // Both keys hash the same public key, and the different labels are what keep them distinct.
  mac1_key_ = blake2s({text(kLabelMac1), our_public});
  cookie_key_ = blake2s({text(kLabelCookie), our_public});
}

bool CookieChecker::check_mac1(Bytes message) const {
  if (message.size() < kMacsSize) return false;
  Key key;
  {
    std::lock_guard lock(mutex_);
    // The key is copied under the lock so that the MAC is computed without holding it.
    key = mac1_key_;
  }
  const std::size_t mac1_at = message.size() - kMacsSize;
  const Mac expected = blake2s_mac(key, {message.first(mac1_at)});
  return equal_secret(expected, message.subspan(mac1_at, kMacSize));
}

Mac CookieChecker::cookie_for(Bytes source, SteadyTime now) {
  // The secret is drawn on first use and drawn again once it is kCookieRefreshTime old. For
  // example, if it was drawn at t=0, a call at 119 s reuses it and a call at 120 s replaces it,
  // after which earlier cookies no longer verify.
  if (!secret_time_ || now - *secret_time_ >= kCookieRefreshTime) {
    random_bytes(secret_);
    secret_time_ = now;
  }
  return blake2s_mac(secret_, {source});
}

bool CookieChecker::check_mac2(Bytes message, Bytes source, SteadyTime now) {
  if (message.size() < kMacsSize) return false;
  Mac cookie;
  {
    std::lock_guard lock(mutex_);
    cookie = cookie_for(source, now);
  }
  const std::size_t mac2_at = message.size() - kMacSize;
  // mac2 covers the whole message up to itself, mac1 included.
  const Mac expected = blake2s_mac(cookie, {message.first(mac2_at)});
  return equal_secret(expected, message.subspan(mac2_at, kMacSize));
}

void CookieChecker::make_reply(Bytes message, std::uint32_t receiver, Bytes source, SteadyTime now,
                               std::uint8_t* out) {
  Mac cookie;
  Key key;
  {
    std::lock_guard lock(mutex_);
    cookie = cookie_for(source, now);
    key = cookie_key_;
  }
  std::memset(out, 0, cookie_reply::kSize);
  store_le32(out + cookie_reply::kReceiver, receiver);
  std::array<std::uint8_t, kXNonceSize> nonce;
  random_bytes(nonce);
  std::memcpy(out + cookie_reply::kNonce, nonce.data(), nonce.size());
  // The sender's mac1 is the associated data, so the reply opens only for the message that caused
  // it.
  const Bytes mac1 = message.subspan(message.size() - kMacsSize, kMacSize);
  xchacha_seal(key, nonce, cookie, mac1, out + cookie_reply::kCookie);
  wipe(cookie);
}

void CookieGenerator::set_peer_public_key(const Key& peer_public) {
  mac1_key_ = blake2s({text(kLabelMac1), peer_public});
  cookie_key_ = blake2s({text(kLabelCookie), peer_public});
  // A new peer key makes any held cookie and pending mac1 meaningless.
  cookie_time_.reset();
  last_mac1_.reset();
}

void CookieGenerator::add_macs(MutableBytes message, SteadyTime now) {
  const std::size_t mac1_at = message.size() - kMacsSize;
  const std::size_t mac2_at = message.size() - kMacSize;
  const Mac mac1 = blake2s_mac(mac1_key_, {message.first(mac1_at)});
  std::memcpy(message.data() + mac1_at, mac1.data(), kMacSize);
  last_mac1_ = mac1;
  // A cookie is used only while it is younger than kCookieRefreshTime; otherwise mac2 is sent as
  // zeros.
  if (cookie_time_ && now - *cookie_time_ < kCookieRefreshTime) {
    const Mac mac2 = blake2s_mac(cookie_, {message.first(mac2_at)});
    std::memcpy(message.data() + mac2_at, mac2.data(), kMacSize);
  } else {
    std::memset(message.data() + mac2_at, 0, kMacSize);
  }
}

bool CookieGenerator::consume_reply(const std::uint8_t* reply, SteadyTime now) {
  if (!last_mac1_) return false;
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), reply + cookie_reply::kNonce, nonce.size());
  Mac cookie;
  if (!xchacha_open(cookie_key_, nonce, {reply + cookie_reply::kCookie, kMacSize + kTagSize}, *last_mac1_,
                    cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_time_ = now;
  // Clearing last_mac1_ makes a second reply to the same message fail at the check above.
  last_mac1_.reset();
  return true;
}

}  // namespace veltrano::engine
