#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <fmt/format.h>

#include "tun2socks/command_line_text_win32.h"
#include "tun2socks/proxy_server.h"

namespace veltrano::tun2socks {

// The interface is named by its alias ("Ethernet", "Wi-Fi") and found once: sockets are bound to
// its index (IP_UNICAST_IF). Windows has no socket marks.
std::expected<void, std::string> prepare_outbound(ProxyServer& server) {
  if (server.mark != 0) return std::unexpected(std::string("-fwmark: sockets carry no marks on Windows; use -interface"));
  if (server.outbound_interface.empty()) return {};
  const std::wstring alias = widen(server.outbound_interface, CP_ACP);
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (::ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR ||
      ::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return std::unexpected(fmt::format("-interface: no interface named \"{}\"", server.outbound_interface));
  }
  server.interface_index = index;
  return {};
}

std::expected<void, SocketError> bind_outbound(int fd, const ProxyServer& server) {
  if (server.interface_index == 0) return {};
  const bool v4 = server.address.ss_family == AF_INET;
  // IPv4 takes the index in network byte order, IPv6 in host order.
  const int value = static_cast<int>(v4 ? htonl(server.interface_index) : server.interface_index);
  if (set_socket_option(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF, value)) return {};
  const int error = socket_error();
  return std::unexpected(
      SocketError{error, fmt::format("binding to interface {}: {}", server.outbound_interface, socket_error_text(error))});
}

bool outbound_follows_routes(const ProxyServer& server) { return server.interface_index == 0; }

}  // namespace veltrano::tun2socks
