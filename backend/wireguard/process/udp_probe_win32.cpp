// openUdpSocket (preflight.h) on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32_text.h"
#include "platform/winsock.h"
#include "preflight.h"
#include "wireguard/process/endpoint.h"

namespace veltrano::wireguard::process {

// Resolves numeric host and port, then connects and closes a UDP socket, as the POSIX version
// does. Winsock must be started first, or every later call fails.
core::Status openUdpSocket(const std::string& ip, const std::string& port) {
  const std::string address = joinHostPort(ip, port);
  if (auto started = platform::startWinsock(); !started) return core::failWrap("dial udp " + address, started.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(ip.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // The getaddrinfo return code is turned into text as a system error code.
    return core::failf("dial udp {}: {}", address, platform::systemErrorText(static_cast<DWORD>(rc)));
  }
  SOCKET s = ::socket(found->ai_family, SOCK_DGRAM, IPPROTO_UDP);
  // WSAGetLastError is read right after each failing call, before closesocket can change it.
  int err = s == INVALID_SOCKET ? WSAGetLastError() : 0;
  if (s != INVALID_SOCKET && ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) err = WSAGetLastError();
  if (s != INVALID_SOCKET) ::closesocket(s);
  freeaddrinfo(found);
  if (err != 0) return core::failf("dial udp {}: {}", address, platform::systemErrorText(static_cast<DWORD>(err)));
  return {};
}

}  // namespace veltrano::wireguard::process
