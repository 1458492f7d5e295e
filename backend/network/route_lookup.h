#pragma once
// The way this machine would send toward an address now, as a send to it would find: a UDP socket
// connected to the address makes the kernel look the route up (and pick the local address it
// would send from), and sends nothing.

#include <cstdint>
#include <string>

namespace veltrano::network {

struct Path {
  // False when the lookup fails the way a send would with "no network"
  // (connection::isNoNetworkError); true otherwise, also when it could not be asked (an error that
  // says nothing of the network).
  bool routed = true;
  // The local address a send would leave from; empty when not routed or not known. A change of it
  // is a change of network: another link, another address on it.
  std::string source;

  bool operator==(const Path&) const = default;
};

// `mark` is the socket mark the tunnel's own sockets carry (0: none), so the lookup takes their
// policy route.
Path pathTo(const std::string& address, std::uint32_t mark);

// The local address a connected (or connecting) socket sends from; empty when it has none.
std::string localAddressOf(int fd);

}  // namespace veltrano::network
