#pragma once
// The loopback HTTP server of one Google sign-in. It answers "/healthz" with 204 and "/callback"
// redirects: one without the sign-in's state with 400, and keeps waiting; the first with it with
// the outcome of the code exchange (or the provider's error), then shuts itself down. It also ends
// after kListenerLifetime, or when a new sign-in starts.

#include <chrono>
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

// How long a listener waits for its callback.
inline constexpr std::chrono::steady_clock::duration kListenerLifetime = std::chrono::minutes(10);
// Tests shorten the lifetime of listeners started afterwards.
void setListenerLifetime(std::chrono::steady_clock::duration lifetime);

// The page the browser shows after a successful sign-in; it posts {type: "oauth-complete"} to the
// window's opener and closes the window.
extern const std::string_view kSuccessPage;

}  // namespace veltrano::auth
