#pragma once
// The system's sockets as the probe uses them: name resolution and one TCP connection set-up, each
// bounded by a deadline.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::pinger {

using Clock = std::chrono::steady_clock;

// The deadline passed before a lookup or a connection set-up ended.
inline constexpr core::ErrorKind kTimedOut{"i/o timeout"};

// One address a host name resolved to, with the port.
struct Endpoint {
  sockaddr_storage address{};
  int length = 0;
};

// The addresses of `host` (a name or a numeric address) for TCP to `port`, found before `deadline`.
// Errors read "lookup <host>: <reason>", the reason "no such host" for a name that does not exist and
// "i/o timeout" (kTimedOut) when the deadline passes first.
core::Result<std::vector<Endpoint>> resolve(const std::string& host, int port, Clock::time_point deadline);

// Opens a TCP connection to `endpoint` and closes it at once. Errors read "socket: <reason>" or
// "connect: <reason>", or "i/o timeout" (kTimedOut) when the deadline passes first. With
// `throughInterface` the connection leaves through that interface, whatever the routes say; an
// unknown interface fails with "bind to <interface>: <reason>".
core::Status connectWithin(const Endpoint& endpoint, Clock::time_point deadline,
                           const std::string& throughInterface = "");

#if !defined(_WIN32)
// Gives up an asynchronous lookup whose time is over: cancels it, or waits for it to end when it
// cannot be cancelled, and frees any result it found (also when it finished just in time).
void abandonLookup(gaicb& request);
#endif

}  // namespace veltrano::pinger
