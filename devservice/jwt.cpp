#include "devservice/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace veltrano::devservice {
namespace {

std::string hmacSha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64urlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

TokenSigner::TokenSigner() : key_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size()));
}

TokenSigner::~TokenSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string TokenSigner::issue(const Claims& claims, std::chrono::seconds lifetime) const {
  int64_t now = unixNow();
  nlohmann::json payload = {{"Guid", claims.guid}, {"Email", claims.email}, {"Uuid", claims.uuid},
                            {"jti", claims.tokenId}, {"iat", now}, {"exp", now + lifetime.count()}};
  std::string signingInput =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump());
  return signingInput + "." + base64url(hmacSha256(key_, signingInput));
}

std::optional<Claims> TokenSigner::verify(const std::string& token) const {
  auto firstDot = token.find('.');
  auto lastDot = token.rfind('.');
  if (firstDot == std::string::npos || firstDot == lastDot) return std::nullopt;
  std::string signingInput = token.substr(0, lastDot);
  auto signature = base64urlDecode(std::string_view(token).substr(lastDot + 1));
  std::string expected = hmacSha256(key_, signingInput);
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto header = base64urlDecode(std::string_view(token).substr(0, firstDot));
  auto payload = base64urlDecode(std::string_view(token).substr(firstDot + 1, lastDot - firstDot - 1));
  if (!header || !payload) return std::nullopt;
  auto parsedHeader = nlohmann::json::parse(*header, nullptr, false);
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!parsedHeader.is_object() || parsedHeader.value("alg", "") != "HS256" || !claims.is_object()) {
    return std::nullopt;
  }
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<int64_t>() <= unixNow()) return std::nullopt;
  Claims out;
  for (auto [field, name] : {std::pair{&out.guid, "Guid"}, {&out.email, "Email"}, {&out.uuid, "Uuid"},
                             {&out.tokenId, "jti"}}) {
    auto value = claims.find(name);
    if (value == claims.end() || !value->is_string()) return std::nullopt;
    *field = value->get<std::string>();
  }
  return out;
}

}  // namespace veltrano::devservice
