// Address translation in front of the TCP/IP stack. The stack accepts TCP only for its own
// address, so every new flow from the TUN device gets a virtual peer endpoint of its own: packets
// into the stack carry (virtual peer -> stack listener), packets out of it are mapped back to
// (original destination -> client). A flow's mapping outlives its connection by kLinger, long
// enough for the stack's last retransmissions and TIME-WAIT, and virtual endpoints are handed out
// round-robin over about 16 million values, so one is not reused while the stack may remember it.
// A flow whose handshake never completes (a SYN and nothing more) is forgotten after
// kHandshakeLimit, by when the stack has dropped its half-open connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "tun2socks/packet.h"

namespace veltrano::tun2socks {

inline constexpr std::uint32_t kStackAddress = 0x0A000001;  // 10.0.0.1, inside the stack only
inline constexpr std::uint32_t kStackNetmask = 0xFF000000;
inline constexpr std::uint16_t kStackPort = 1;

struct Flow {
  Endpoint client;   // the application's side, as seen on the TUN device
  Endpoint remote;   // where the application wanted to go
  Endpoint virtual_peer;
  bool accepted = false;  // the handshake completed and a relay carries the connection
  bool released = false;
};

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLinger{240};
  // The stack drops a connection still in its handshake after 20 s.
  static constexpr std::chrono::seconds kHandshakeLimit{30};

  // The flow of a packet from the TUN device, or nullptr.
  Flow* find(Endpoint client, Endpoint remote);
  // The flow the stack addresses through `virtual_peer`, or nullptr.
  Flow* find_virtual(Endpoint virtual_peer);
  // A new flow; an older flow with the same endpoints is then reachable only by its virtual peer. nullptr when the table is full.
  Flow* open(Endpoint client, Endpoint remote, Clock::time_point now);
  // The connection ended; the mapping stays for kLinger.
  void release(Flow& flow, Clock::time_point now);
  void expire(Clock::time_point now);
  std::size_t size() const { return by_virtual_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(std::uint64_t a) const { return std::hash<std::uint64_t>{}(a); }
  };
  struct PairKey {
    std::uint64_t client, remote;
    bool operator==(const PairKey&) const = default;
  };
  struct PairHash {
    std::size_t operator()(const PairKey& k) const { return std::hash<std::uint64_t>{}(k.client * 31 + k.remote); }
  };
  static std::uint64_t pack(Endpoint e) { return std::uint64_t{e.address} << 16 | e.port; }
  void erase(std::uint64_t virtual_key);

  std::unordered_map<PairKey, std::uint64_t, PairHash> by_pair_;
  std::unordered_map<std::uint64_t, Flow, KeyHash> by_virtual_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> released_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> opening_;  // by the time the handshake must be done
  std::uint32_t next_ = 0;
};

}  // namespace veltrano::tun2socks
