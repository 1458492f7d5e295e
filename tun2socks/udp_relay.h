// UDP flows: one outbound socket per client endpoint, each datagram sealed on its own with its
// target address, replies turned back into IPv4 datagrams on the TUN device. A flow without
// traffic for the -udp-timeout is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "tun2socks/event_loop.h"
#include "tun2socks/packet.h"

namespace veltrano::tun2socks {

class Tunnel;

class UdpRelay {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UdpRelay(Tunnel& tunnel);
  ~UdpRelay();

  // `datagram` holds kIpv4AddressSize free bytes before the payload starting at payload_offset.
  void send(Endpoint client, Endpoint remote, std::span<std::uint8_t> datagram, std::size_t payload_offset);
  void expire(Clock::time_point now);

 private:
  class Session;
  void receive(Session& session);

  Tunnel& tunnel_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions_;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t next_id_ = 1;
};

}  // namespace veltrano::tun2socks
