#include "engine/bind_udp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

namespace veltrano::engine {
namespace {

// Equal-sized bulk datagrams may leave as one UDP GSO message and arrive as one UDP GRO message;
// the receiver must still see them as they were sent.
TEST(UdpBind, BatchesArriveAsSeparateDatagramsInOrder) {
  auto sender = open_udp_bind(0);
  auto receiver = open_udp_bind(0);
  ASSERT_TRUE(sender && receiver);
  const auto to = *Endpoint::parse("127.0.0.1:" + std::to_string((*receiver)->port()));
  const std::size_t sizes[] = {1400, 1400, 1400, 1400, 900, 1400, 1400, 60, 2000, 2000, 1500, 1300, 1300};
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<Datagram> batch;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    payloads.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
    payloads.back()[0] = static_cast<std::uint8_t>(i);
  }
  for (auto& p : payloads) batch.push_back({p.data(), p.size(), to});
  (*sender)->send(batch);

  std::vector<std::vector<std::uint8_t>> received;
  while (received.size() < payloads.size()) {
    std::vector<Datagram> slots(3);  // fewer than arrive at once: the rest waits for the next call
    const std::size_t count = (*receiver)->receive(slots);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
      received.emplace_back(slots[i].data, slots[i].data + slots[i].size);
      EXPECT_EQ(slots[i].endpoint.to_string(), "127.0.0.1:" + std::to_string((*sender)->port()));
    }
  }
  EXPECT_EQ(received, payloads);
  (*receiver)->shutdown();
  std::vector<Datagram> slot(1);
  EXPECT_EQ((*receiver)->receive(slot), 0u);
}

// A server with several addresses answers from the one the peer wrote to, else the peer (or a
// firewall on the way) does not take the reply as an answer. All of 127/8 is local.
TEST(UdpBind, RepliesLeaveFromTheAddressThePeerWroteTo) {
  auto server = open_udp_bind(0);
  ASSERT_TRUE(server);
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in client_address{};
  client_address.sin_family = AF_INET;
  client_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&client_address), sizeof client_address), 0);
  timeval timeout{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (const char* target : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((*server)->port());
    inet_pton(AF_INET, target, &to.sin_addr);
    ASSERT_EQ(sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4) << target;
    std::vector<Datagram> slots(1);
    ASSERT_EQ((*server)->receive(slots), 1u) << target;
    std::uint8_t reply[] = {'p', 'o', 'n', 'g'};
    const Datagram answer{reply, sizeof reply, slots[0].endpoint};
    (*server)->send({&answer, 1});
    sockaddr_in from{};
    socklen_t length = sizeof from;
    char buffer[16];
    ASSERT_EQ(recvfrom(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 4) << target;
    char seen[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, seen, sizeof seen);
    EXPECT_STREQ(seen, target);
  }
  ::close(client);
}

// The descriptor of the bind's socket, found by its port.
int socket_of(std::uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin6_family == AF_INET6 &&
        ntohs(address.sin6_port) == port) {
      return fd;
    }
  }
  return -1;
}

std::chrono::microseconds thread_cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A receive error that is not about the bind being shut down (out of memory or buffers; here the
// socket is swapped for a pipe, so that every receive fails) is waited out without spinning:
// receive returns only once shut down.
TEST(UdpBind, ReceiveErrorsAreWaitedOutAndOnlyShutdownEndsReceiving) {
  auto bind = open_udp_bind(0);
  ASSERT_TRUE(bind);
  const int socket_fd = socket_of((*bind)->port());
  ASSERT_GE(socket_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);  // readable, yet no datagram can be received from it
  ASSERT_GE(dup2(pipe_fds[0], socket_fd), 0);
  auto receiving = std::async(std::launch::async, [&] {
    const auto cpu_before = thread_cpu_time();
    std::vector<Datagram> slots(4);
    const std::size_t count = (*bind)->receive(slots);
    return std::pair{count, thread_cpu_time() - cpu_before};
  });
  EXPECT_EQ(receiving.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  (*bind)->shutdown();
  const auto [count, cpu] = receiving.get();
  EXPECT_EQ(count, 0u);
  EXPECT_LT(cpu, std::chrono::milliseconds(200));  // a spinning receive burns the whole half second
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace veltrano::engine
