#pragma once
// The loopback HTTP server of one Google sign-in. It answers "/healthz" with 204 and the first
// "/callback" redirect with the outcome of the code exchange, then shuts itself down.

#include <string>
#include <string_view>

#include "core/error.h"
#include "oauth_client.h"

namespace veltrano::auth {

struct SignIn {
  OAuthConfig Config;
  std::string State;
  std::string Provider;
};

// Binds 127.0.0.1 on a port the system picks, points the sign-in's redirect address at its
// "/callback" and serves it on a thread of its own; the server keeps itself alive until it has shut
// down. Returns the authorisation address for the sign-in with `extra` parameters.
core::Result<std::string> serveSignIn(SignIn signIn, const URLParams& extra);

// The page the browser shows after a successful sign-in; it posts {type: "oauth-complete"} to the
// window's opener and closes the window.
extern const std::string_view kSuccessPage;

}  // namespace veltrano::auth
