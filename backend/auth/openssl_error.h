#pragma once
// OpenSSL failures as errors: the operation that failed and the library's first queued reason.

#include <string_view>

#include "core/error.h"

namespace veltrano::auth {

// Takes the first entry of the thread's OpenSSL error queue and clears the queue.
core::Error opensslError(std::string_view operation);

}  // namespace veltrano::auth
