/*
 * Performs the same route lookup as on Linux, using Winsock. pathTo connects a UDP socket so that
 * Windows picks a route and a source address, with no datagram sent. localAddressOf reads that
 * source, treating an unspecified address as none. A failed connect is sorted by isNoNetworkCode,
 * which maps Winsock codes instead of errno values.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "network/route_lookup.h"

namespace veltrano::network {
namespace {

// What connection::isNoNetworkError tells from errno values, in Winsock's codes.
bool isNoNetworkCode(int code) {
  // Each of these four codes means there is no way out now; any other code leaves routed true.
  return code == WSAENETUNREACH || code == WSAEHOSTUNREACH || code == WSAEADDRNOTAVAIL || code == WSAENETDOWN;
}

}  // namespace

std::string localAddressOf(int fd) {
  sockaddr_storage local{};
  int size = sizeof local;
  // Winsock's getsockname takes an int length, and the int handle is cast back to the SOCKET it
  // came from.
  if (::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (local.ss_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
  if (local.ss_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
  if (bytes == nullptr || ::inet_ntop(local.ss_family, bytes, text, sizeof text) == nullptr) return "";
  // A socket whose connect is under way has no local address yet.
  if (std::string(text) == "0.0.0.0" || std::string(text) == "::") return "";
  return text;
}

// Windows sockets carry no marks: `mark` is always 0 here.
Path pathTo(const std::string& address, std::uint32_t) {
  sockaddr_storage target{};
  int size = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    size = sizeof(sockaddr_in6);
  } else {
    // Text that is no address literal gives a default Path: routed, with no source.
    return {};
  }
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, as SOCK_CLOEXEC does on
  // Linux.
  const SOCKET s = ::WSASocketW(target.ss_family, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {};
  Path path;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), size) == 0) {
    path.source = localAddressOf(static_cast<int>(s));
  } else {
    // WSAGetLastError is read right after connect, before closesocket can overwrite it.
    path.routed = !isNoNetworkCode(::WSAGetLastError());
  }
  ::closesocket(s);
  return path;
}

}  // namespace veltrano::network
