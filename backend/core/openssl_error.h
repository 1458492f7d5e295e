#pragma once
// OpenSSL failures as errors: the operation that failed and the library's first queued reason.
// In its own file, not with the text helpers: only the parts that use OpenSSL link it.

#include <string_view>

#include "core/error.h"

namespace veltrano::core {

// "OPERATION failed: REASON" from the first entry of the thread's OpenSSL error queue, which it
// clears; "OPERATION failed" when the queue is empty.
Error opensslError(std::string_view operation);

}  // namespace veltrano::core
