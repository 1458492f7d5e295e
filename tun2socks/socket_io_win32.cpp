/*
 * Windows versions of the socket wrappers over Winsock. SOCKET handles are cast to int. Every
 * error read back goes through the kErrors table, so callers compare against errno values as on
 * Linux. socket_error_text maps an error back the other way to ask the system for its message.
 */
#include "tun2socks/socket_io.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace veltrano::tun2socks {
namespace {

// Winsock's codes and the errno values the relays test for.
constexpr std::pair<int, int> kErrors[] = {
    {WSAEWOULDBLOCK, EWOULDBLOCK}, {WSAEINPROGRESS, EINPROGRESS},   {WSAEINTR, EINTR},
    {WSAENETUNREACH, ENETUNREACH}, {WSAEHOSTUNREACH, EHOSTUNREACH}, {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},       {WSAECONNREFUSED, ECONNREFUSED}, {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED}, {WSAETIMEDOUT, ETIMEDOUT},    {WSAENOTCONN, ENOTCONN},
    {WSAEMSGSIZE, EMSGSIZE},       {WSAENOBUFS, ENOBUFS},           {WSAEMFILE, EMFILE},
    {WSAEACCES, EACCES},           {WSAEINVAL, EINVAL},
};

// Codes without an errno value pass as they are: Winsock's start at 10000, above every errno value.
int from_winsock(int code) {
  // A linear scan over the small table. A code missing from it is returned unchanged, so
  // socket_error_text can still describe it.
  for (const auto& [winsock, posix] : kErrors) {
    if (winsock == code) return posix;
  }
  return code;
}

int to_winsock(int error) {
  // The inverse lookup, so a translated errno value can find its Winsock code and the system
  // message for it.
  for (const auto& [winsock, posix] : kErrors) {
    if (posix == error) return winsock;
  }
  return error;
}

SOCKET handle(int fd) { return static_cast<SOCKET>(fd); }

}  // namespace

int open_socket(int family, int type) {
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    // The error is saved before closesocket, which may overwrite it, and then restored so
    // socket_error() reports the ioctlsocket failure.
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(error);
    return -1;
  }
  return static_cast<int>(s);
}

void destroy_socket(int fd) { ::closesocket(handle(fd)); }

int socket_error() { return from_winsock(::WSAGetLastError()); }

std::string socket_error_text(int error) {
  const DWORD code = static_cast<DWORD>(to_winsock(error));
  char* text = nullptr;
  const DWORD size = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address into
  // the pointer passed in; size 0 means there is no message, so a numeric text is used.
  std::string message = size != 0 ? std::string(text, size) : fmt::format("error {}", code);
  // A buffer allocated through FORMAT_MESSAGE_ALLOCATE_BUFFER is released with LocalFree.
  if (text != nullptr) ::LocalFree(text);
  // System messages end with a period and a line break; trimming them lets the text sit inside a
  // log line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

bool start_connect(int fd, const sockaddr* address, socklen_t size) {
  // Winsock reports a pending non-blocking connect as WSAEWOULDBLOCK, not WSAEINPROGRESS.
  return ::connect(handle(fd), address, size) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK;
}

int pending_error(int fd) {
  int error = 0;
  int size = sizeof error;
  ::getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
  return from_winsock(error);
}

bool set_socket_option(int fd, int level, int name, int value) {
  return ::setsockopt(handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

ssize_t send_bytes(int fd, const void* data, std::size_t size) {
  // No MSG_NOSIGNAL here, since Windows has no SIGPIPE. The size is cast to int, the type Winsock
  // takes.
  return ::send(handle(fd), static_cast<const char*>(data), static_cast<int>(size), 0);
}

ssize_t receive_bytes(int fd, void* data, std::size_t size) {
  return ::recv(handle(fd), static_cast<char*>(data), static_cast<int>(size), 0);
}

void shutdown_sending(int fd) { ::shutdown(handle(fd), SD_SEND); }

}  // namespace veltrano::tun2socks
