#pragma once
// Base64 (RFC 4648) in the two forms the client speaks: the standard alphabet padded with "=" to
// whole quanta (keys in configurations and the keyring) and the URL-safe alphabet without padding
// (tokens, JWT parts).

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::core {

enum class Base64 {
  standard,  // "+/", padded
  url,       // "-_", unpadded
};

std::string base64Encode(std::string_view bytes, Base64 form);
// The bytes `text` holds in `form`, and nothing else is accepted (no white space, no padding of the
// other form). The error names the first byte that breaks the form:
// "illegal base64 data at input byte 3"; the length when the text ends too soon.
Result<std::string> base64Decode(std::string_view text, Base64 form);

}  // namespace veltrano::core
