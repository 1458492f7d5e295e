/*
 * Resolves a host and opens TCP connections under a deadline on Linux, using the glibc
 * asynchronous lookup calls and a non-blocking socket. resolve starts getaddrinfo_a and waits with
 * gai_suspend for whatever time is left. If the deadline passes first, abandonLookup ends the
 * request before its stack-held gaicb, hints and strings go away. connectWithin takes one resolved
 * endpoint and waits with poll for its connection to finish.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dial.h"
#include "platform/own_file.h"

namespace veltrano::pinger {

using namespace std::chrono_literals;

// After this returns, the request is no longer in progress and any ar_result has been freed and
// cleared, so the caller may let the gaicb go out of scope.
void abandonLookup(gaicb& request) {
  if (gai_cancel(&request) == EAI_CANCELED) return;
  // Not cancelled, or finished meanwhile: wait for it so that the request outlives no stack frame,
  // and free what it found.
  const gaicb* wait[] = {&request};
  while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
  if (request.ar_result != nullptr) {
    freeaddrinfo(request.ar_result);
    request.ar_result = nullptr;
  }
}

// getaddrinfo_a lets the wait be bounded.
core::Result<std::vector<Endpoint>> resolve(const std::string& host, int port, Clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port number, so AI_NUMERICSERV keeps it from being looked up as a
  // service name; AF_UNSPEC admits both IPv4 and IPv6 addresses.
  hints.ai_flags = AI_NUMERICSERV;
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_service = service.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  // GAI_NOWAIT returns once the request is queued; a nonzero code here means it never started, so
  // there is nothing to cancel.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return core::failf("lookup {}: {}", host, gai_strerror(rc));
  }
  for (;;) {
    int rc = gai_error(&request);
    if (rc == EAI_INPROGRESS) {
      auto left = deadline - Clock::now();
      if (left <= 0s) {
        abandonLookup(request);
        return core::fail(core::wrap("lookup " + host, core::Error("i/o timeout", &kTimedOut)));
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Splits the remaining time into seconds and nanoseconds: 1.5 s left gives {1, 500000000}.
      // gai_suspend may return early, and the loop then checks the state again.
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const gaicb* wait[] = {&request};
      gai_suspend(wait, 1, &ts);
      continue;
    }
    if (rc != 0) {
      std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
      return core::failf("lookup {}: {}", host, why);
    }
    std::vector<Endpoint> endpoints;
    for (addrinfo* ai = request.ar_result; ai != nullptr; ai = ai->ai_next) {
      Endpoint e;
      std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
      e.length = static_cast<int>(ai->ai_addrlen);
      endpoints.push_back(e);
    }
    freeaddrinfo(request.ar_result);
    return endpoints;
  }
}

core::Status connectWithin(const Endpoint& endpoint, Clock::time_point deadline, const std::string& throughInterface) {
  platform::FileDescriptor fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return core::failf("socket: {}", core::errnoText(errno));
  if (!throughInterface.empty() &&
      setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, throughInterface.c_str(), static_cast<socklen_t>(throughInterface.size())) != 0) {
    return core::failf("bind to {}: {}", throughInterface, core::errnoText(errno));
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) return {};
  int err = errno;
  if (err == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLOUT, 0};
    // Waits only for the time left, truncated to whole milliseconds. A deadline already passed
    // skips poll and counts as a timeout, as does no readiness in time.
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n <= 0) return core::fail(core::Error("i/o timeout", &kTimedOut));
    socklen_t len = sizeof err;
    // Writability only says the attempt ended; SO_ERROR holds its outcome, 0 for connected, else
    // the error such as a refusal reported below.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return {};
  }
  return core::failf("connect: {}", core::errnoText(err));
}

}  // namespace veltrano::pinger
