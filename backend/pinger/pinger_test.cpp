/*
 * Tests the probe against real loopback sockets. Listener gives a port whose completed connections
 * can be counted afterwards, and closedPort gives a port nothing accepts on. The tests check
 * attempt counts, range clamping, IPv6 literals, refusal and timeout messages, and the JSON of
 * summaries. Platform shims for closing sockets, non-blocking mode, Winsock start-up and the
 * refusal text let the same tests run on Windows and Linux.
 */
#include "pinger/pinger.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pinger/pinger_internal.h"
#if defined(_WIN32)
#include "platform/win32_text.h"
#endif

namespace veltrano::pinger {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
void closeSocket(Socket s) { closesocket(s); }
void setNonBlocking(Socket s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
// Winsock for the test's own sockets.
const int kWinsockStarted = [] {
  // Runs during static initialization, so Winsock is up before any test creates a socket.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}();
// What the system says of a refused connection.
const std::string kRefused = platform::systemErrorText(WSAECONNREFUSED);
#else
using Socket = int;
void closeSocket(Socket s) { close(s); }
void setNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
// Compared with the end of the probe's error in AllRefusedReportsTheRefusal.
const std::string kRefused = "connection refused";
#endif

// A TCP listener on loopback that never accepts while a probe runs: a connection is complete once it
// waits in the listener's queue, so the connections made are counted afterwards by accepting them.
// `backlog` bounds that queue.
class Listener {
 public:
  explicit Listener(int family, int backlog = 16) {
    fd_ = socket(family, SOCK_STREAM, 0);
    // The zeroed storage leaves port 0, so bind picks a free port, which getsockname reads back.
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
    EXPECT_EQ(listen(fd_, backlog), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Non-blocking, so that acceptWaiting's accept fails once the queue is empty instead of
    // waiting for more.
    setNonBlocking(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { closeSocket(fd_); }
  int port() const { return port_; }
  // Accepts and closes every connection waiting; returns how many there were.
  int acceptWaiting() {
    int n = 0;
    // Stops at the first failing accept, which with a non-blocking listener means the empty queue;
    // -1 cast to Socket equals INVALID_SOCKET on Windows.
    for (Socket c; (c = accept(fd_, nullptr, nullptr)) != static_cast<Socket>(-1); ++n) closeSocket(c);
    return n;
  }

 private:
  Socket fd_;
  int port_ = 0;
};

// A port on loopback that nothing listens on.
int closedPort() {
  Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port, and closing the socket without listening leaves
  // nothing to accept connections to it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  closeSocket(fd);
  return ntohs(a.sin_port);
}

TEST(PingerTest, SummaryOfSamples) {
  // Three samples 10, 20, 30 give mean 20 and population deviation sqrt(200 / 3).
  auto three = summarize({10, 20, 30}, std::nullopt);
  EXPECT_TRUE(three.Success);
  EXPECT_DOUBLE_EQ(three.Average, 20);
  EXPECT_NEAR(three.Jitter, 8.16496580927726, 1e-12);
  EXPECT_EQ(toJson(three).dump(), R"({"success":true,"average":20.0,"jitter":8.16496580927726})");

  // A single sample has zero jitter, which the JSON omits.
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
  // Each successful attempt leaves one completed connection in the queue, so the count equals the
  // attempts made.
  EXPECT_EQ(l.acceptWaiting(), 5);
}

TEST(PingerTest, CountIsCappedAtTenAttempts) {
  Listener l(AF_INET);
  PingResult r = PingHost("127.0.0.1", l.port(), 25);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(l.acceptWaiting(), 10);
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
  // Each value serves as both count and port, so one table covers both clamps at their edges: 0
  // and 1, 10 and 11, 65535 and 65536, and the int extremes.
  for (const auto& c : cases) {
    EXPECT_EQ(attemptCount(c.given), c.attempts) << c.given;
    EXPECT_EQ(probePort(c.given), c.port) << c.given;
  }
}

TEST(PingerTest, IPv6LiteralHostIsProbed) {
  Listener l(AF_INET6);
  PingResult r = PingHost("::1", l.port(), 2);
  EXPECT_TRUE(r.Success) << r.Error.value_or("");
  EXPECT_EQ(l.acceptWaiting(), 2);
}

TEST(PingerTest, AllRefusedReportsTheRefusal) {
  int port = closedPort();
  PingResult r = PingHost("127.0.0.1", port, 2);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Average, 0);
  // The error names the numeric address that refused, then the system's refusal text.
  EXPECT_EQ(r.Error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + kRefused);
}

// A listener whose queue is full lets new connection requests go unanswered: the attempt gives up
// when its second is over, and says so.
TEST(PingerTest, UnansweredConnectionTimesOut) {
  // With backlog 0 and nothing accepted, each successful probe keeps its connection queued until
  // an attempt finds the queue full; up to four single attempts are made to reach that point.
  Listener l(AF_INET, 0);
  PingResult r;
  for (int i = 0; i < 4 && (r = PingHost("127.0.0.1", l.port(), 1)).Success; ++i) {
  }
  ASSERT_FALSE(r.Success) << "the listener's queue never filled";
  EXPECT_EQ(r.Error, "dial tcp 127.0.0.1:" + std::to_string(l.port()) + ": i/o timeout");

  auto start = std::chrono::steady_clock::now();
  r = PingHost("127.0.0.1", l.port(), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Success);
  // At least the one-second deadline plus the 100 ms pause; the upper bound leaves room for a slow
  // machine.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace veltrano::pinger
