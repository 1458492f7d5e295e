#pragma once
// The OAuth 2.0 authorisation-code client: the authorisation address and the code exchange.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "wiped_string.h"

namespace veltrano::auth {

struct OAuthConfig {
  std::string ClientID;
  WipedString ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string DeviceAuthURL;  // empty for providers without device authorisation
};

using URLParams = std::vector<std::pair<std::string, std::string>>;

// The token endpoint's answer to a successful exchange.
struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;              // the `id_token` member when it is a string
  std::chrono::seconds ExpiresIn{};  // zero when the answer gives no lifetime
};

// Form encoding of one value: unreserved characters stay, a blank becomes '+', the rest %XX.
std::string formEncode(std::string_view value);

// The reverse of formEncode; a '%' without two hex digits stays as it is.
std::string formDecode(std::string_view text);
// The parameters of a request target's query, form-decoded; the first value of each name.
std::map<std::string, std::string> queryParams(std::string_view target);

// The provider's authorisation address with client_id, redirect_uri, response_type "code", scope
// and state, plus `extra` (an extra parameter replaces one of the same name); parameters sorted by name.
std::string authCodeURL(const OAuthConfig& config, std::string_view state, const URLParams& extra);

// Exchanges an authorisation code at the token endpoint.
core::Result<Token> exchangeCode(const OAuthConfig& config, std::string_view code);

}  // namespace veltrano::auth
