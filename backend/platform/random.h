#pragma once
// Random bytes from the operating system's cryptographic generator.

#include <span>

#include "core/error.h"

namespace veltrano::platform {

// Fills `out`: getrandom(2) on Linux, BCryptGenRandom on Windows.
core::Status secureRandom(std::span<unsigned char> out);

}  // namespace veltrano::platform
