#pragma once
// The unguessable `state` value that ties an authorisation redirect to the sign-in that asked for it.

#include <string>

#include "core/error.h"

namespace veltrano::auth {

// `n` random bytes (24 when n is below 1) from the system's cryptographic source, as URL-safe
// Base64 without padding: 24 bytes give 32 characters.
core::Result<std::string> randomState(int n);

}  // namespace veltrano::auth
