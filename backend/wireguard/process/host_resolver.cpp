/*
 * Resolves an endpoint's host to one address: literals pass through untouched, and a name is
 * looked up for IPv4 and IPv6 on two detached threads that report into a shared channel, where the
 * first answer holding an address wins. SystemHostResolver does each lookup with getaddrinfo and
 * turns each address into text with inet_ntop. A lookup that outlasts the timeout still finishes
 * and sends into the channel it keeps alive.
 */
#include "host_resolver.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/winsock.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <thread>

#include "core/channel.h"
#include "core/duration.h"
#include "core/process_log.h"
#include "wireguard/process/endpoint.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

namespace {

// The lookup answers that mean the name has no address of the family asked for.
bool isNoSuchAddress(int rc) {
#if defined(_WIN32)
  return rc == EAI_NONAME || rc == EAI_NODATA;
#else
  // Such an answer becomes an empty list in lookup, not an error, so resolveHost moves on to the
  // other family's answer.
  return rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
#endif
}

class SystemHostResolver : public HostResolver {
 public:
  core::Result<std::vector<std::string>> lookup(const std::string& host, AddressFamily family) override {
#if defined(_WIN32)
    if (auto started = platform::startWinsock(); !started) return core::failWrap("lookup " + host, started.error());
#endif
    addrinfo hints{};
    hints.ai_family = family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
    // Fixing one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (isNoSuchAddress(rc)) return std::vector<std::string>{};
    if (rc != 0) return core::failf("lookup {}: {}", host, gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      // INET6_ADDRSTRLEN is large enough for the text of either family.
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr = ai->ai_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    freeaddrinfo(found);
    return out;
  }
};

struct LookupResult {
  AddressFamily family;
  core::Result<std::vector<std::string>> addresses;
};

}  // namespace

std::shared_ptr<HostResolver> systemHostResolver() { return std::make_shared<SystemHostResolver>(); }

core::Result<std::string> resolveHost(const core::Context& ctx, const std::shared_ptr<HostResolver>& resolver, const std::string& host,
                                      core::Clock::duration timeout) {
  if (isIPLiteral(host)) {
    plog::debug("Using IP address directly (no DNS resolution)", {{"host", host}});
    return host;
  }
  auto start = core::Clock::now();
  plog::info("Fast DNS resolution starting", {{"host", host}});
  auto limit = core::Context::withTimeout(ctx, timeout);
  // The lookups cannot be interrupted: each keeps the channel alive and finishes on its own.
  auto results = std::make_shared<core::Channel<LookupResult>>(2);
  for (auto family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
    // The thread captures the resolver, host and channel by value, never references into this
    // frame.
    std::thread([resolver, host, family, results] {
      results->trySend({family, resolver->lookup(host, family)});
    }).detach();
  }
  std::optional<core::Error> lastError;
  for (int i = 0; i < 2; ++i) {
    // Waits for the next answer until `limit` ends, by the timeout or by `ctx`; the maximal time
    // point adds no bound of its own.
    auto result = results->receiveUntil(limit, core::Clock::time_point::max());
    if (!result) {
      return core::failWrap(fmt::format("DNS resolution timeout for {} after {}", host,
                                        core::formatDuration(core::Clock::now() - start)),
                            *limit.err());
    }
    // A failed lookup does not end the wait, since the other family may still give an address;
    // only the last error is kept.
    if (!result->addresses) {
      lastError = result->addresses.error();
      continue;
    }
    if (result->addresses->empty()) continue;
    // Only the first address of the winning family is used.
    const std::string& ip = result->addresses->front();
    plog::info("Fast DNS resolution successful",
               {{"host", host}, {"ip", ip}, {"type", result->family == AddressFamily::ipv4 ? "IPv4" : "IPv6"},
                {"resolve_time", core::formatDuration(core::Clock::now() - start)}});
    return ip;
  }
  // Both answers came and neither had an address: an error from either one takes precedence over
  // the plain no-address text.
  if (lastError) return core::failWrap(fmt::format("DNS resolution failed for {}", host), *lastError);
  return core::failf("no IP addresses found for {}", host);
}

core::Result<std::string> resolveEndpointHost(const core::Context& ctx, const std::shared_ptr<HostResolver>& resolver,
                                              const std::string& endpoint, core::Clock::duration timeout) {
  auto hostPort = splitHostPort(endpoint);
  if (!hostPort) return core::failWrap("invalid endpoint format", hostPort.error());
  return resolveHost(ctx, resolver, hostPort->host, timeout);
}

}  // namespace veltrano::wireguard::process
