#pragma once
// Kill-switch transports as they travel to the manager service:
// {"address": TEXT, "port": N, "protocols": ["udp", "tcp"]}.

#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "firewall/transport.h"

namespace veltrano::app {

nlohmann::json transportsJson(const std::vector<firewall::Transport>& transports);
// The transports of a list made by transportsJson; anything else is refused with why.
core::Result<std::vector<firewall::Transport>> transportsFromJson(const nlohmann::json& list);

}  // namespace veltrano::app
