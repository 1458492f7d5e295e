// The TUN device tun2socks serves: created by name, non-blocking, raw IP packets.
#pragma once

#include <expected>
#include <string>

namespace veltrano::tun2socks {

// Creates (or attaches to) the TUN interface, sets its MTU and brings it up. The interface goes
// away when the descriptor is closed.
std::expected<int, std::string> open_tun(const std::string& name, int mtu);

}  // namespace veltrano::tun2socks
