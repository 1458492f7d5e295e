#pragma once
// Sign-in with Google or Apple through the system browser.
//
// Google: StartOAuth opens a loopback listener that receives the browser's redirect, exchanges the
// code for tokens, fetches the profile and puts the result in the process-wide result slot, which
// the front end polls with GetOAuthResult. Apple: StartOAuth only builds the authorisation address;
// Apple redirects to a server of the service, which holds the key that signs the client secret.
// Every function may be called from any thread.

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::auth {

inline constexpr std::string_view kProviderGoogle = "google";
inline constexpr std::string_view kProviderApple = "apple";

// The authorisation address to open in the browser. `secret` is the OAuth client secret for
// "google" and the JSON {"redirectUri"} for "apple".
core::Result<std::string> StartOAuth(std::string_view provider, std::string_view clientID, std::string_view secret);

// The last sign-in result as TokenData JSON, or empty. `state` is not compared with anything.
std::string GetOAuthResult(std::string_view state);
void ClearOAuthResult();

}  // namespace veltrano::auth
