// UDP flows: one outbound socket per client endpoint, each datagram sealed on its own with its
// target address, replies turned back into IPv4 datagrams on the TUN device.
//
// Every session holds a descriptor, so sessions are kept few: a DNS session (one that only ever
// spoke to port 53) closes as soon as each of its queries has an answer, or kDnsAnswerDeadline
// after its last query; any other session closes after the -udp-timeout without traffic. The
// number of sessions is capped (a share of the descriptor limit, the rest stays for TCP) and the
// least recently used one makes room for a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tun2socks/event_loop.h"
#include "tun2socks/packet.h"

namespace veltrano::tun2socks {

class Tunnel;

// UDP sessions may take a quarter of the descriptors; TCP connections, each holding one, are the
// bulk of what a desktop opens.
inline constexpr std::size_t kUdpDescriptorShare = 4;
inline constexpr std::size_t kMinUdpSessions = 16;
inline constexpr std::uint16_t kDnsPort = 53;

std::size_t udp_session_cap(std::size_t descriptor_limit);

class UdpRelay {
 public:
  using Clock = std::chrono::steady_clock;
  UdpRelay(Tunnel& tunnel, std::size_t max_sessions);
  ~UdpRelay();

  // `datagram` holds kIpv4AddressSize free bytes before the payload starting at payload_offset.
  void send(Endpoint client, Endpoint remote, std::span<std::uint8_t> datagram, std::size_t payload_offset);
  // Closes the sessions past their deadline.
  void expire(Clock::time_point now);
  // Closes the sessions whose socket leaves from another address than `source`, the one the way
  // out toward the server takes now: their datagrams could not reach it any more.
  void close_unless_from(const std::string& source);
  // Frees the sessions closed while events were dispatched.
  void collect();
  std::size_t size() const { return sessions_.size(); }

 private:
  class Session;
  using Order = std::list<std::unique_ptr<Session>>;  // most recently used first

  void receive(Session& session);
  void deliver(Session& session, Endpoint source, std::span<const std::uint8_t> payload);
  void close(Order::iterator session);

  Tunnel& tunnel_;
  std::size_t max_sessions_;
  Order order_;
  std::unordered_map<std::uint64_t, Order::iterator> sessions_;
  // Closed sessions live until the current events are dispatched: one of them may still have an
  // event waiting in the same batch.
  std::vector<std::unique_ptr<Session>> closed_;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t next_id_ = 1;
};

}  // namespace veltrano::tun2socks
