#pragma once
// The two Base64 forms sign-in speaks: standard with padding (key files) and URL-safe without
// padding (JWT parts, state values).

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::auth {

std::string base64URLEncode(std::string_view bytes);
// Standard alphabet, padded to whole quanta, line breaks skipped; names the first byte that breaks
// the form.
core::Result<std::string> base64StdDecode(std::string_view text);

}  // namespace veltrano::auth
