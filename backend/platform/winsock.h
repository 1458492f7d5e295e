#pragma once
// Winsock on Windows: started once, on first use, for the rest of the process.

#include "core/error.h"

namespace veltrano::platform {

// Starts Winsock 2.2 the first time it is called; later calls report that first result.
core::Status startWinsock();

}  // namespace veltrano::platform
