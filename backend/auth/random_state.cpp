/*
 * Draws n bytes from OpenSSL's generator and encodes them as URL-safe Base64; a generator failure
 * becomes an error result instead of a value.
 */
#include "random_state.h"

#include <openssl/rand.h>

#include "core/base64.h"
#include "core/openssl_error.h"

namespace veltrano::auth {

core::Result<std::string> randomState(int n) {
  if (n < 1) n = 24;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) return core::fail(core::opensslError("RAND_bytes"));
  return core::base64Encode(bytes, core::Base64::url);
}

}  // namespace veltrano::auth
