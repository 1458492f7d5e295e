// The socket calls of the relays, the same on both systems (socket_io_linux.cpp,
// socket_io_win32.cpp). A socket is an int on both: Windows' SOCKET values are kernel handles,
// which stay far below 2^31. Errors are errno values on both: Windows' WSA codes are translated, so
// that the relays and connection::isNoNetworkError see one set of values.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace veltrano::tun2socks {

// A non-blocking socket (SOCK_STREAM or SOCK_DGRAM) that child processes do not inherit; -1 on
// failure (socket_error() says why).
int open_socket(int family, int type);
void destroy_socket(int fd);
// The last error of a socket call on this thread.
int socket_error();
std::string socket_error_text(int error);
// Starts a connect; false when it failed at once (socket_error() says why), true when it is
// under way or done.
bool start_connect(int fd, const sockaddr* address, socklen_t size);
// The error a connect or a later send left on the socket (SO_ERROR), 0 when none.
int pending_error(int fd);
bool set_socket_option(int fd, int level, int name, int value);
// send and recv without signals; -1 with socket_error() on failure.
ssize_t send_bytes(int fd, const void* data, std::size_t size);
ssize_t receive_bytes(int fd, void* data, std::size_t size);
void shutdown_sending(int fd);

}  // namespace veltrano::tun2socks
