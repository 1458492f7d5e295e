// The TUN device on /dev/net/tun.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "engine/tun.h"

namespace veltrano::engine {

// Creates (or attaches to) the TUN interface `name` and sets its MTU; the error is a readable text.
std::expected<std::unique_ptr<TunDevice>, std::string> create_linux_tun(const std::string& name, int mtu);

}  // namespace veltrano::engine
