/*
 * Turns the parsed proxy into a ProxyServer once: it resolves the address, derives the key, copies
 * the outbound settings and runs the per-system prepare_outbound. open_proxy_socket then makes
 * each relay socket from it, binding or marking it before connect. write_address and read_address
 * encode the 7-byte IPv4 target header.
 */
#include "tun2socks/proxy_server.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <cstring>

#include <fmt/format.h>

namespace veltrano::tun2socks {

std::expected<ProxyServer, std::string> resolve_proxy(const Options& options) {
  ProxyServer server;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.proxy.port);
  // AI_ADDRCONFIG limits results to families with a configured address. Only the first result is
  // used.
  const int error = ::getaddrinfo(options.proxy.host.c_str(), port.c_str(), &hints, &found);
  if (error != 0) return std::unexpected(fmt::format("cannot resolve the proxy host: {}", ::gai_strerror(error)));
  std::memcpy(&server.address, found->ai_addr, found->ai_addrlen);
  server.address_size = found->ai_addrlen;
  ::freeaddrinfo(found);
  // Numeric text of the resolved address. `host` stays empty if getnameinfo fails.
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&server.address), server.address_size, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
    server.host = host;
  }
  server.method = options.proxy.method;
  // Dereferences method, which parse_proxy guarantees is non-null.
  server.key = derive_key(options.proxy.password, server.method->key_size);
  server.outbound_interface = options.outbound_interface;
  server.mark = options.fwmark;
  // With auto-tuning the buffers stay 0, so no SO_SNDBUF or SO_RCVBUF is set and the kernel sizes
  // them.
  if (!options.tcp_auto_tuning) {
    server.sndbuf = options.tcp_sndbuf;
    server.rcvbuf = options.tcp_rcvbuf;
  }
  // Runs last, because the Windows version reads the interface and mark copied above.
  if (auto outbound = prepare_outbound(server); !outbound) return std::unexpected(outbound.error());
  return server;
}

std::expected<int, SocketError> open_proxy_socket(const ProxyServer& server, int type) {
  const int fd = open_socket(server.address.ss_family, type);
  if (fd < 0) {
    const int error = socket_error();
    return std::unexpected(SocketError{error, fmt::format("socket: {}", socket_error_text(error))});
  }
  // Binding comes before connect, so the interface or mark already applies when the route is
  // chosen.
  if (auto bound = bind_outbound(fd, server); !bound) {
    destroy_socket(fd);
    return std::unexpected(bound.error());
  }
  if (type == SOCK_STREAM) {
    // Option failures here are ignored. Buffer sizes are set before connect, while the TCP window
    // scale can still follow them.
    set_socket_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (server.sndbuf > 0) set_socket_option(fd, SOL_SOCKET, SO_SNDBUF, server.sndbuf);
    if (server.rcvbuf > 0) set_socket_option(fd, SOL_SOCKET, SO_RCVBUF, server.rcvbuf);
  }
  // The socket is closed on failure, so the caller owns fd only on success.
  if (!start_connect(fd, reinterpret_cast<const sockaddr*>(&server.address), server.address_size)) {
    const int error = socket_error();
    destroy_socket(fd);
    return std::unexpected(SocketError{error, fmt::format("connecting to the proxy: {}", socket_error_text(error))});
  }
  return fd;
}

// Writes type 1, four address bytes and a big-endian port, which is kIpv4AddressSize bytes. `out`
// must have room for them.
void write_address(Endpoint endpoint, std::uint8_t* out) {
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(endpoint.address >> 24);
  out[2] = static_cast<std::uint8_t>(endpoint.address >> 16);
  out[3] = static_cast<std::uint8_t>(endpoint.address >> 8);
  out[4] = static_cast<std::uint8_t>(endpoint.address);
  out[5] = static_cast<std::uint8_t>(endpoint.port >> 8);
  out[6] = static_cast<std::uint8_t>(endpoint.port);
}

std::size_t read_address(std::span<const std::uint8_t> data, Endpoint& out) {
  // Returns 0 for short data or any type other than 1, such as a domain name or IPv6.
  if (data.size() < kIpv4AddressSize || data[0] != 1) return 0;
  out.address = std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 8 | data[4];
  out.port = static_cast<std::uint16_t>(data[5] << 8 | data[6]);
  return kIpv4AddressSize;
}

}  // namespace veltrano::tun2socks
