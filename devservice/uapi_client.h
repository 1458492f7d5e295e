#pragma once
// A client of the standard cross-platform UAPI socket of a WireGuard device.

#include <string>

#include "core/error.h"

namespace veltrano::devservice {

// Sends one "set=1" request with `lines` ("key=value\n" each) and checks that the device
// answered "errno=0".
core::Status uapiSet(const std::string& socketPath, const std::string& lines);
// Sends "get=1" and returns the answer's "key=value" lines.
core::Result<std::string> uapiGet(const std::string& socketPath);

}  // namespace veltrano::devservice
