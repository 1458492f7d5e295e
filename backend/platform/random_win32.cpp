/*
 * Fills the whole span in one BCryptGenRandom call from the system-preferred generator; any
 * nonzero NTSTATUS becomes an error showing it in hexadecimal.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "platform/random.h"

namespace veltrano::platform {

core::Status secureRandom(std::span<unsigned char> out) {
  NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return core::failf("BCryptGenRandom: status {:#x}", static_cast<unsigned long>(status));
  return {};
}

}  // namespace veltrano::platform
