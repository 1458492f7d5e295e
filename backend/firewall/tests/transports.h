#pragma once

#include "firewall/transport.h"

namespace veltrano::firewall {

// Servers the kill-switch tests allow through, one per protocol (documentation addresses).
inline const Transport kWireGuard{"203.0.113.7", 51820, {Protocol::udp}};
inline const Transport kShadowsocks{"198.51.100.20", 8388, {Protocol::tcp, Protocol::udp}};

}  // namespace veltrano::firewall
