#pragma once
// Whether this machine has a way out toward an address now, as a send to it would find: a UDP
// socket connected to the address makes the kernel look the route up, and sends nothing.

#include <cstdint>
#include <string>

namespace veltrano::network {

// False when the lookup fails the way a send would with "no network" (connection::isNoNetworkError);
// true otherwise, also when it could not be asked (an error that says nothing of the network).
// `mark` is the socket mark the tunnel's own sockets carry (0: none), so the lookup takes their
// policy route.
bool hasRouteTo(const std::string& address, std::uint32_t mark);

}  // namespace veltrano::network
