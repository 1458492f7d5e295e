/*
 * Builds OAuth authorisation-code addresses and exchanges codes for tokens, together with the form
 * encoding, decoding and query parsing that both need. authCodeURL merges the fixed and extra
 * parameters into a name-sorted map and appends them form-encoded. exchangeCode posts the code
 * through httpPostForm, turns a non-2xx answer into an error that carries the provider's error
 * members, and reads the token fields from the JSON body. String members are read leniently and
 * come back empty when they are absent or not strings.
 */
#include "oauth_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.h"

namespace veltrano::auth {

namespace {

// `expires_in` as a number or a decimal string; out-of-range values are held to 32 bits.
std::chrono::seconds lifetimeOf(const nlohmann::json& value) {
  // A missing expires_in reaches here as JSON null; that, and any type other than number or
  // string, leaves zero.
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    // "3600" gives 3600. For "3600s" the end pointer stops short of the terminator, and an empty
    // string is rejected too; both are reset to 0 below.
    seconds = std::strtod(text.c_str(), &end);
    // strtod also reads "nan", which no clamp turns into a number.
    if (text.empty() || *end != '\0' || std::isnan(seconds)) seconds = 0;
  }
  // Clamping before the cast keeps the conversion defined: "1e12" becomes INT_MAX seconds and
  // "-1e12" becomes INT_MIN.
  seconds = std::clamp(seconds, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string stringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A refused exchange: the status and the OAuth error members when the answer carries them.
core::Error refusal(const HttpAnswer& answer) {
  std::string text = fmt::format("cannot fetch token: status {}", answer.Status);
  nlohmann::json body = nlohmann::json::parse(answer.Body, nullptr, false);
  if (body.is_object()) {
    // Status 400 with {"error":"invalid_grant","error_description":"Bad Request"} gives "cannot
    // fetch token: status 400: invalid_grant (Bad Request)". A body that is not an object leaves
    // only the status.
    if (std::string code = stringMember(body, "error"); !code.empty()) text += ": " + code;
    if (std::string description = stringMember(body, "error_description"); !description.empty()) {
      text += " (" + description + ")";
    }
  }
  return core::Error(std::move(text));
}

}  // namespace

std::string formEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The byte is taken as unsigned, so values above 127 are never handed to isalnum as negatives.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The guard requires two characters after '%': "%41" decodes to "A", while a trailing "%4"
      // or "%zz" is copied literally.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> queryParams(std::string_view target) {
  std::map<std::string, std::string> params;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // Empty segments, such as those in "a=1&&b=2" or after a trailing '&', are skipped. A pair
    // without '=' gets an empty value.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // emplace leaves an existing key alone, so "x=1&x=2" keeps 1. Decoding happens after
    // splitting, so an encoded %26 or %3D stays data.
    params.emplace(formDecode(pair.substr(0, eq)), formDecode(value));
  }
  return params;
}

std::string authCodeURL(const OAuthConfig& config, std::string_view state, const URLParams& extra) {
  std::string scope;
  // Scopes are joined with single blanks, and formEncode later turns those into '+', as in
  // openid+email+profile.
  for (const auto& s : config.Scopes) scope += (scope.empty() ? "" : " ") + s;
  std::map<std::string, std::string> params = {
      {"client_id", config.ClientID}, {"redirect_uri", config.RedirectURL}, {"response_type", "code"},
      {"scope", scope},               {"state", std::string(state)},
  };
  // Assignment lets an extra parameter override a default one, for example an extra response_type.
  for (const auto& [name, value] : extra) params[name] = value;
  std::string url = config.AuthURL;
  // When AuthURL already carries a query, its own parameters stay first and unsorted, and '&'
  // comes before the first added one.
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    url += separator + formEncode(name) + "=" + formEncode(value);
    separator = '&';
  }
  return url;
}

core::Result<Token> exchangeCode(const OAuthConfig& config, std::string_view code) {
  auto answer = httpPostForm(config.TokenURL, {
                                                  {"grant_type", "authorization_code"},
                                                  {"code", std::string(code)},
                                                  {"redirect_uri", config.RedirectURL},
                                                  {"client_id", config.ClientID},
                                                  {"client_secret", std::string(config.ClientSecret.view())},
                                              });
  if (!answer) return core::fail(answer.error());
  // Any status outside 200–299 is refused, even when the body holds a token.
  if (answer->Status < 200 || answer->Status > 299) return core::fail(refusal(*answer));
  nlohmann::json body = nlohmann::json::parse(answer->Body, nullptr, false);
  if (!body.is_object()) return core::fail("cannot fetch token: the answer is not a JSON object");
  Token token{
      .AccessToken = stringMember(body, "access_token"),
      .RefreshToken = stringMember(body, "refresh_token"),
      .IDToken = stringMember(body, "id_token"),
      .ExpiresIn = lifetimeOf(body.value("expires_in", nlohmann::json())),
  };
  // Refresh and ID tokens may be empty; only the access token is required.
  if (token.AccessToken.empty()) return core::fail("server response missing access_token");
  return token;
}

}  // namespace veltrano::auth
