#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "callback_server.h"
#include "provider_endpoints.h"
#include "random_state.h"

namespace veltrano::auth {

namespace {

// Apple's authorisation address carries no client secret, and the code comes back to the
// service, which exchanges it with a secret of its own: the client needs no Apple key at all.
// `payload` is {"redirectUri": ...}; other members are ignored.
core::Result<std::string> startApple(std::string_view clientID, std::string_view payload) {
  nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return core::fail("invalid Apple sign-in settings (expected JSON with redirectUri)");
  }
  auto redirect = json.find("redirectUri");
  if (redirect == json.end() || !redirect->is_string() || redirect->get_ref<const std::string&>().empty()) {
    return core::fail("missing Apple redirectUri");
  }
  ProviderEndpoints endpoints = providerEndpoints();
  OAuthConfig config{
      .ClientID = std::string(clientID),
      .RedirectURL = redirect->get<std::string>(),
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
