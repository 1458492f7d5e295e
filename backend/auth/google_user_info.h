#pragma once
// The signed-in user's Google profile.

#include <string>

#include "core/error.h"
#include "token_data.h"

namespace veltrano::auth {

// GET of Google's user information (v2) with `accessToken` as bearer token. The status is not
// checked: a body without the members gives empty fields. Transport and decoding failures fail.
core::Result<User> fetchGoogleUserInfo(const std::string& accessToken);

}  // namespace veltrano::auth
