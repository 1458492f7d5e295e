#include "pinger/pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "pinger/pinger_internal.h"

namespace veltrano::pinger {
namespace {

// A loopback TCP listener that accepts and counts connections until destroyed.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        close(c);
      }
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port on loopback that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(PingerTest, SummaryOfSamples) {
  auto three = summarize({10, 20, 30}, std::nullopt);
  EXPECT_TRUE(three.Success);
  EXPECT_DOUBLE_EQ(three.Average, 20);
  EXPECT_NEAR(three.Jitter, 8.16496580927726, 1e-12);
  EXPECT_EQ(toJson(three).dump(), R"({"success":true,"average":20.0,"jitter":8.16496580927726})");

  EXPECT_EQ(toJson(summarize({12}, std::nullopt)).dump(), R"({"success":true,"average":12.0})");
  // Sub-millisecond connections give samples of 0: success without an average.
  EXPECT_EQ(toJson(summarize({0, 0}, "earlier failure")).dump(), R"({"success":true})");
  EXPECT_EQ(toJson(summarize({}, std::nullopt)).dump(), R"({"success":false,"error":"all pings failed"})");
  EXPECT_EQ(toJson(summarize({}, "boom")).dump(), R"({"success":false,"error":"boom"})");
}

TEST(PingerTest, CountBelowOneMakesFiveAttempts) {
  Listener l(AF_INET);
  PingResult r = PingHost("127.0.0.1", l.port(), 0);
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_EQ(l.accepted(), 5);
}

TEST(PingerTest, CountIsCappedAtTenAttempts) {
  Listener l(AF_INET);
  PingResult r = PingHost("127.0.0.1", l.port(), 25);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(l.accepted(), 10);
}

TEST(PingerTest, AttemptsAndPortsOutsideTheirRange) {
  struct Case {
    int given, attempts, port;
  } cases[] = {
      {std::numeric_limits<int>::min(), 5, 443},
      {-1, 5, 443},
      {0, 5, 443},
      {1, 1, 1},
      {10, 10, 10},
      {11, 10, 11},
      {65535, 10, 65535},
      {65536, 10, 443},
      {std::numeric_limits<int>::max(), 10, 443},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attemptCount(c.given), c.attempts) << c.given;
    EXPECT_EQ(probePort(c.given), c.port) << c.given;
  }
}

// A lookup that finished just as its time ran out cannot be cancelled any more: its result must
// still be freed.
TEST(PingerTest, AbandonedLookupThatFinishedIsFreed) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  gaicb request{};
  request.ar_name = "127.0.0.1";
  request.ar_service = "443";
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  ASSERT_EQ(getaddrinfo_a(GAI_WAIT, list, 1, nullptr), 0);
  ASSERT_EQ(gai_error(&request), 0);
  ASSERT_NE(request.ar_result, nullptr);
  abandonLookup(request);
  EXPECT_EQ(request.ar_result, nullptr);
}

TEST(PingerTest, IPv6LiteralHostIsProbed) {
  Listener l(AF_INET6);
  PingResult r = PingHost("::1", l.port(), 2);
  EXPECT_TRUE(r.Success) << r.Error.value_or("");
  EXPECT_EQ(l.accepted(), 2);
}

TEST(PingerTest, AllRefusedReportsTheRefusal) {
  int port = closedPort();
  PingResult r = PingHost("127.0.0.1", port, 2);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Average, 0);
  EXPECT_EQ(r.Error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace veltrano::pinger
