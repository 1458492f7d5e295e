// The Linux UDP bind: one dual-stack socket (IPv4-only where IPv6 is unavailable), batched with
// recvmmsg/sendmmsg.
#pragma once

#include "engine/bind.h"

namespace veltrano::engine {

std::expected<std::unique_ptr<Bind>, int> open_udp_bind(std::uint16_t port);

}  // namespace veltrano::engine
