// The Winsock bind over the loopback.
#include "engine/bind_udp.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace veltrano::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result; the text is always a valid address and port.
Endpoint loopback(std::uint16_t port) { return *Endpoint::parse("127.0.0.1:" + std::to_string(port)); }

// Everything the receiver gets until `count` datagrams are in, with their sources.
std::vector<std::pair<Bytes, Endpoint>> receive_all(Bind& bind, std::size_t count, std::size_t slots) {
  std::vector<std::pair<Bytes, Endpoint>> received;
  std::vector<Datagram> out(slots);
  while (received.size() < count) {
    const std::size_t n = bind.receive(out);
    // Zero ends the loop, so a missing datagram fails the caller's size check instead of looping
    // forever.
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) received.emplace_back(Bytes(out[i].data, out[i].data + out[i].size), out[i].endpoint);
  }
  return received;
}

TEST(WinsockBind, DatagramsArriveWholeInOrderWithTheirSource) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t slots;
  };
  // With 2 slots the five datagrams need several receive calls. 65507 is 65535 minus the 20-byte
  // IPv4 and 8-byte UDP headers.
  const Case cases[] = {
      {"one handshake-sized datagram", {148}, 8},
      {"full-size and small ones mixed", {1452, 1452, 60, 32, 1452, 900}, 64},
      {"fewer slots than arrive: the rest waits for the next call", {1452, 1452, 1452, 1452, 1452}, 2},
      {"the largest a datagram can be over the loopback", {65507, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sender = open_udp_bind(0);
    auto receiver = open_udp_bind(0);
    ASSERT_TRUE(sender && receiver);
    std::vector<Bytes> payloads;
    std::vector<Datagram> batch;
    // Each payload is filled with its index plus 1, so reordered or merged datagrams fail the byte
    // comparison.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) payloads.emplace_back(c.sizes[i], static_cast<std::uint8_t>(i + 1));
    for (Bytes& p : payloads) batch.push_back({p.data(), p.size(), loopback((*receiver)->port())});
    (*sender)->send(batch);

    const auto received = receive_all(**receiver, payloads.size(), c.slots);
    ASSERT_EQ(received.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(received[i].first, payloads[i]) << "datagram " << i;
      // Every datagram must report the sender bind's port as its source.
      EXPECT_EQ(received[i].second.to_string(), "127.0.0.1:" + std::to_string((*sender)->port()));
    }
  }
}

TEST(WinsockBind, ItsDataEventIsSetWhenADatagramWaits) {
  auto sender = open_udp_bind(0);
  auto receiver = open_udp_bind(0);
  ASSERT_TRUE(sender && receiver);
  std::vector<Datagram> out(4);
  // receive_ready returns 0 at once when nothing waits, without blocking.
  ASSERT_EQ((*receiver)->receive_ready(out), std::optional<std::size_t>(0));  // empty: nothing yet
  const auto handles = (*receiver)->wait_fds();
  ASSERT_TRUE(handles);

  Bytes payload(100, 7);
  const Datagram datagram{payload.data(), payload.size(), loopback((*receiver)->port())};
  (*sender)->send({&datagram, 1});
  // Waits at most 10 seconds for the data handle to be signalled.
  ASSERT_EQ(WaitForSingleObject(handles->data, 10'000), WAIT_OBJECT_0);
  ASSERT_EQ((*receiver)->receive_ready(out), std::optional<std::size_t>(1));
  EXPECT_EQ(Bytes(out[0].data, out[0].data + out[0].size), payload);
}

TEST(WinsockBind, ShutdownEndsABlockedReceiveAndEveryLaterOne) {
  auto bind = open_udp_bind(0);
  ASSERT_TRUE(bind);
  // Starts nonzero so the check proves that receive itself returned 0.
  std::size_t returned = 1;
  std::thread reader([&] {
    std::vector<Datagram> out(4);
    returned = (*bind)->receive(out);
  });
  (*bind)->shutdown();
  // Shutdown may come before or after the reader blocks; either way receive must return 0.
  reader.join();
  EXPECT_EQ(returned, 0u);
  std::vector<Datagram> out(4);
  EXPECT_EQ((*bind)->receive(out), 0u);
  // After shutdown receive_ready gives nullopt, unlike the 0 of an empty queue.
  EXPECT_EQ((*bind)->receive_ready(out), std::nullopt);
  // A zero timeout only polls: the wake handle must stay signalled after shutdown.
  EXPECT_EQ(WaitForSingleObject((*bind)->wait_fds()->wake, 0), WAIT_OBJECT_0);
}

TEST(WinsockBind, APortInUseIsRefusedAndMarksCannotBeSet) {
  auto first = open_udp_bind(0);
  ASSERT_TRUE(first);
  const auto second = open_udp_bind((*first)->port());
  ASSERT_FALSE(second);
  // The refusal carries the errno value EADDRINUSE.
  EXPECT_EQ(second.error(), EADDRINUSE);
  EXPECT_TRUE((*first)->set_mark(0));
  // Mark 0 is accepted and a nonzero mark is refused.
  EXPECT_FALSE((*first)->set_mark(51820));
}

}  // namespace
}  // namespace veltrano::engine
