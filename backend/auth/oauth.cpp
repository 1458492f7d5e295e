#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "apple_client_secret.h"
#include "auth.h"
#include "base64.h"
#include "callback_server.h"
#include "provider_endpoints.h"
#include "random_state.h"

namespace veltrano::auth {

namespace {

struct AppleSecrets {
  std::string TeamID;
  std::string KeyID;
  std::string P8;  // Base64 of the key file
  std::string RedirectURI;

  ~AppleSecrets() { wipe(P8); }
};

// Decodes the payload without echoing any of it: a parse error names only the byte where it stopped.
core::Status parseAppleSecrets(std::string_view payload, AppleSecrets& out) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::parse_error& e) {
    return core::failf("invalid JSON at byte {}", e.byte);
  }
  if (json.is_null()) return {};
  if (!json.is_object()) return core::fail("not a JSON object");
  std::pair<const char*, std::string*> fields[] = {
      {"teamID", &out.TeamID}, {"keyID", &out.KeyID}, {"p8", &out.P8}, {"redirectUri", &out.RedirectURI}};
  std::optional<core::Error> wrongType;
  for (auto [name, field] : fields) {
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) {
      if (!wrongType) wrongType = core::Error::format("\"{}\" is not a string", name);
      continue;
    }
    *field = std::move(it->get_ref<std::string&>());
    wipe(it->get_ref<std::string&>());
  }
  if (wrongType) return core::fail(*wrongType);
  return {};
}

core::Result<std::string> startApple(std::string_view clientID, std::string_view payload) {
  AppleSecrets secrets;
  if (auto parsed = parseAppleSecrets(payload, secrets); !parsed) {
    return core::failWrap("invalid Apple secrets payload (expected JSON with teamID/keyID/p8/redirectUri)",
                          parsed.error());
  }
  if (secrets.TeamID.empty() || secrets.KeyID.empty() || secrets.P8.empty() || secrets.RedirectURI.empty()) {
    return core::fail("missing Apple secrets (teamID/keyID/p8/redirectUri)");
  }
  auto decoded = base64StdDecode(secrets.P8);
  if (!decoded) return core::failWrap("bad Apple P8 base64", decoded.error());
  WipedString key(std::move(*decoded));
  auto clientSecret = BuildAppleClientSecret(secrets.TeamID, clientID, secrets.KeyID, key.view(),
                                             kDefaultAppleSecretLifetime);
  if (!clientSecret) return core::failWrap("apple client_secret build failed", clientSecret.error());
  ProviderEndpoints endpoints = providerEndpoints();
  OAuthConfig config{
      .ClientID = std::string(clientID),
      .ClientSecret = WipedString(std::move(*clientSecret)),
      .RedirectURL = secrets.RedirectURI,
      .Scopes = {"openid", "email", "name"},
      .AuthURL = endpoints.AppleAuthURL,
      .TokenURL = endpoints.AppleTokenURL,
  };
  auto state = randomState(24);
  if (!state) return core::failWrap("failed to make state", state.error());
  return authCodeURL(config, *state, {{"access_type", "offline"}, {"response_type", "code"}, {"response_mode", "form_post"}});
}

// The listener is bound last, once nothing else can fail, so a refused start leaves no port open.
core::Result<std::string> startGoogle(std::string_view provider, std::string_view clientID, std::string_view secret) {
  if (secret.empty()) return core::fail("missing clientSecret");
  if (provider != kProviderGoogle) return core::failf("unknown provider: {}", provider);
  auto state = randomState(24);
  if (!state) return core::failWrap("failed to make state", state.error());
  ProviderEndpoints endpoints = providerEndpoints();
  SignIn signIn{
      .Config =
          {
              .ClientID = std::string(clientID),
              .ClientSecret = WipedString(std::string(secret)),
              .Scopes = {"openid", "email", "profile"},
              .AuthURL = endpoints.GoogleAuthURL,
              .TokenURL = endpoints.GoogleTokenURL,
              .DeviceAuthURL = endpoints.GoogleDeviceAuthURL,
          },
      .State = std::move(*state),
      .Provider = std::string(provider),
  };
  auto url = serveSignIn(std::move(signIn), {{"access_type", "offline"}});
  if (!url) return core::failWrap("failed to bind loopback port", url.error());
  return url;
}

}  // namespace

core::Result<std::string> StartOAuth(std::string_view provider, std::string_view clientID, std::string_view secret) {
  if (clientID.empty()) return core::fail("missing clientID");
  if (provider == kProviderApple) return startApple(clientID, secret);
  return startGoogle(provider, clientID, secret);
}

}  // namespace veltrano::auth
