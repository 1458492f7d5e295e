/*
 * Turns the earliest entry of the thread's OpenSSL error queue into an Error naming the failed
 * operation.
 */
#include "core/openssl_error.h"

#include <openssl/err.h>

namespace veltrano::core {

Error opensslError(std::string_view operation) {
  unsigned long code = ERR_get_error();
  // The whole queue is cleared, so leftover entries from this failure cannot surface in the next
  // call.
  ERR_clear_error();
  if (code == 0) return Error(std::string(operation) + " failed");
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error::format("{} failed: {}", operation, reason);
}

}  // namespace veltrano::core
