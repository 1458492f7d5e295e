#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pinger/dial.h"

namespace veltrano::pinger {
namespace {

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

// A connection bound to an interface leaves through it or not at all (binding needs CAP_NET_RAW).
TEST(PingerTest, ConnectionThroughANamedInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto endpoints = resolve("127.0.0.1", ntohs(address.sin_port), Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(endpoints && !endpoints->empty());

  struct Case {
    const char* through;
    const char* failure;  // empty: connected
  } cases[] = {
      {"", ""},
      {"lo", ""},
      {"vtn-nosuchif0", "bind to vtn-nosuchif0: no such device"},
  };
  for (const auto& c : cases) {
    auto connected = connectWithin(endpoints->front(), Clock::now() + std::chrono::seconds(5), c.through);
    if (*c.failure == '\0') {
      EXPECT_TRUE(connected) << c.through << ": " << connected.error().text();
    } else {
      ASSERT_FALSE(connected) << c.through;
      EXPECT_EQ(connected.error().text(), c.failure);
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace veltrano::pinger
