#include "engine/bind_udp.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrano::engine
