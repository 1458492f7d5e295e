#include "pinger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "pinger_internal.h"

namespace veltrano::pinger {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// host:port, with an IPv6 literal in brackets.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string numericAddress(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
  }
  return joinHostPort(text, port);
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  explicit AddrInfoList(addrinfo* h) : head(h) {}
  AddrInfoList(AddrInfoList&& o) noexcept : head(std::exchange(o.head, nullptr)) {}
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

}  // namespace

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

int attemptCount(int count) { return count < 1 ? kDefaultAttempts : std::min(count, kMaxAttempts); }

int probePort(int port) { return port < 1 || port > 65535 ? kDefaultPort : port; }

namespace {

// Resolves within the deadline (getaddrinfo_a lets the wait be bounded).
core::Result<AddrInfoList> resolve(const std::string& host, int port, Clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_service = service.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return core::failf("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  for (;;) {
    int rc = gai_error(&request);
    if (rc == EAI_INPROGRESS) {
      auto left = deadline - Clock::now();
      if (left <= 0s) {
        abandonLookup(request);
        return core::failf("dial tcp: lookup {}: i/o timeout", host);
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const gaicb* wait[] = {&request};
      gai_suspend(wait, 1, &ts);
      continue;
    }
    if (rc != 0) {
      std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
      return core::failf("dial tcp: lookup {}: {}", host, why);
    }
    return AddrInfoList{request.ar_result};
  }
}

// One connection attempt; tries the resolved addresses in turn until the deadline.
core::Status connectOnce(const std::string& host, int port, Clock::time_point deadline) {
  auto addrs = resolve(host, port, deadline);
  if (!addrs) return core::fail(addrs.error());
  std::optional<core::Error> last;
  for (addrinfo* ai = addrs->head; ai != nullptr; ai = ai->ai_next) {
    std::string target = numericAddress(ai->ai_addr);
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = core::Error::format("dial tcp {}: socket: {}", target, core::errnoText(errno));
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n <= 0) {
          close(fd);
          return core::failf("dial tcp {}: i/o timeout", target);
        }
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    close(fd);
    if (err == 0) return {};
    last = core::Error::format("dial tcp {}: connect: {}", target, core::errnoText(err));
  }
  if (!last) return core::failf("dial tcp {}: no suitable address found", joinHostPort(host, port));
  return core::fail(*last);
}

}  // namespace

nlohmann::ordered_json toJson(const PingResult& r) {
  nlohmann::ordered_json j;
  j["success"] = r.Success;
  if (r.Average != 0) j["average"] = r.Average;
  if (r.Jitter != 0) j["jitter"] = r.Jitter;
  if (r.Error) j["error"] = *r.Error;
  return j;
}

PingResult PingHost(const std::string& host, int port, int count) {
  count = attemptCount(count);
  port = probePort(port);
  std::vector<double> samples;
  std::optional<std::string> lastError;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto connected = connectOnce(host, port, start + 1s);
    if (connected) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      samples.push_back(static_cast<double>(elapsed / 1000000));
    } else {
      lastError = connected.error().text();
    }
    std::this_thread::sleep_for(100ms);
  }
  return summarize(samples, lastError);
}

PingResult summarize(const std::vector<double>& samples, const std::optional<std::string>& lastError) {
  PingResult result;
  if (samples.empty()) {
    result.Error = lastError.value_or("all pings failed");
    return result;
  }
  double sum = 0;
  for (double s : samples) sum += s;
  result.Average = sum / static_cast<double>(samples.size());
  double squares = 0;
  for (double s : samples) squares += (s - result.Average) * (s - result.Average);
  result.Jitter = std::sqrt(squares / static_cast<double>(samples.size()));
  result.Success = true;
  return result;
}

}  // namespace veltrano::pinger
