#pragma once
// The WireGuard configuration text built from a connection parameter map (the map the front end
// hands over and the store keeps as JSON). Every value is taken as given: whether the text is
// usable is decided by the tunnel manager's validation.

#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::wireguard {

// The map is only read; missing keys leave their lines out or bring in the defaults
// (DNS 1.1.1.1 and 8.8.8.8, AllowedIPs 0.0.0.0/0 and ::/0, PersistentKeepalive 15).
std::string BuildConfig(const nlohmann::json& params);

}  // namespace veltrano::wireguard
