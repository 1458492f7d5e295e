// The Shadowsocks server as the relays reach it: its resolved address, the key, and sockets that
// carry the tunnel's mark (the system routes marked traffic outside the tunnel, by whatever way out
// it has now) or are bound to the outbound interface, so that the proxy's own traffic never enters
// the tunnel.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tun2socks/cipher.h"
#include "tun2socks/options.h"
#include "tun2socks/packet.h"
#include "tun2socks/socket_io.h"

namespace veltrano::tun2socks {

struct ProxyServer {
  sockaddr_storage address{};
  socklen_t address_size = 0;
  const Method* method = nullptr;
  std::vector<std::uint8_t> key;
  std::string host;  // the resolved address as text
  std::string outbound_interface;
  std::uint32_t interface_index = 0;  // Windows: the index of `outbound_interface`
  std::uint32_t mark = 0;
  int sndbuf = 0;
  int rcvbuf = 0;
};

std::expected<ProxyServer, std::string> resolve_proxy(const Options& options);

// Why a socket toward the server could not be made: the errno value and what failed.
struct SocketError {
  int error = 0;
  std::string text;
};

// How outbound sockets stay out of the tunnel, per system (outbound_linux.cpp, outbound_win32.cpp).
// Checks once at start what they will be bound with; the error names what cannot be had here.
std::expected<void, std::string> prepare_outbound(ProxyServer& server);
// Binds a new socket to the interface, or marks it.
std::expected<void, SocketError> bind_outbound(int fd, const ProxyServer& server);
// True when the outbound sockets follow the machine's routes, so that a change of network moves
// them (RouteWatch): marked sockets on Linux, sockets bound to no interface on Windows.
bool outbound_follows_routes(const ProxyServer& server);

// A non-blocking socket of `type` (SOCK_STREAM: connect started; SOCK_DGRAM: connected).
std::expected<int, SocketError> open_proxy_socket(const ProxyServer& server, int type);

inline constexpr std::size_t kIpv4AddressSize = 7;
// The target address ahead of the payload: type 1, IPv4, port.
void write_address(Endpoint endpoint, std::uint8_t* out);
// The IPv4 address at the start of a reply; 0 for anything else (the datagram is dropped).
std::size_t read_address(std::span<const std::uint8_t> data, Endpoint& out);

}  // namespace veltrano::tun2socks
