#pragma once
// The WireGuard configuration text built from a connection parameter map (the map the front end
// hands over and the store keeps as JSON). Every value is taken as given: whether the text is
// usable is decided by the tunnel manager's validation. Only a value that would not stay on its
// own line is refused here.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::wireguard {

// The map is only read; missing keys leave their lines out or bring in the defaults
// (DNS 1.1.1.1 and 8.8.8.8, AllowedIPs 0.0.0.0/0 and ::/0, PersistentKeepalive 15). A value with a
// control character (a line break would start lines of the value's choosing) fails with
// "KEY value holds a control character", KEY the configuration key it was meant for.
core::Result<std::string> BuildConfig(const nlohmann::json& params);

}  // namespace veltrano::wireguard
