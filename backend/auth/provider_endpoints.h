#pragma once
// The addresses of the sign-in providers. The published values are constants here and nowhere else;
// tests point the package at a local stand-in with setProviderEndpoints.

#include <string>

namespace veltrano::auth {

struct ProviderEndpoints {
  std::string GoogleAuthURL;
  std::string GoogleTokenURL;
  std::string GoogleDeviceAuthURL;
  std::string GoogleUserInfoURL;  // OAuth2 user information, version 2
  std::string AppleAuthURL;
  std::string AppleTokenURL;
  std::string AppleAudience;  // the `aud` claim of an Apple client secret
};

// The addresses the providers publish.
const ProviderEndpoints& publishedEndpoints();

// The addresses in use: the published ones unless replaced. Safe from any thread.
ProviderEndpoints providerEndpoints();
void setProviderEndpoints(ProviderEndpoints endpoints);

}  // namespace veltrano::auth
