// The UDP bind: one dual-stack socket (IPv4-only where IPv6 is unavailable). On Linux it is batched
// with recvmmsg/sendmmsg and UDP GSO/GRO (bind_udp_linux.cpp); on Windows it is a Winsock socket
// read until empty on each wake-up and sent to one datagram per call (bind_udp_win32.cpp).
#pragma once

#include "engine/bind.h"

namespace veltrano::engine {

std::expected<std::unique_ptr<Bind>, int> open_udp_bind(std::uint16_t port);

}  // namespace veltrano::engine
