/*
 * Keeps two maps over the same flows: by_pair_ leads from a packed (client, remote) pair to a
 * packed virtual peer, and by_virtual_ holds each Flow under that peer, so find goes through both.
 * open hands out the next free virtual peer and queues a handshake deadline, and release queues a
 * linger deadline. expire, called with a non-decreasing time, pops both queues from the front and
 * erases whatever is due.
 */
#include "tun2socks/flow_table.h"

namespace veltrano::tun2socks {
namespace {

constexpr std::uint32_t kVirtualBase = 0x0A010000;  // 10.1.0.0: virtual peers are 10.1.0.0-10.1.0.255
// This is 256 addresses times 65536 ports. kMaxFlows caps live flows at 2^20, so the search in
// open always finds a free peer.
constexpr std::uint32_t kVirtualCount = 256u << 16;
constexpr std::size_t kMaxFlows = 1u << 20;

Endpoint virtual_endpoint(std::uint32_t index) {
  return {kVirtualBase + (index >> 16), static_cast<std::uint16_t>(index & 0xFFFF)};
}

}  // namespace

Flow* FlowTable::find(Endpoint client, Endpoint remote) {
  const auto it = by_pair_.find({pack(client), pack(remote)});
  return it == by_pair_.end() ? nullptr : &by_virtual_.at(it->second);
}

Flow* FlowTable::find_virtual(Endpoint virtual_peer) {
  const auto it = by_virtual_.find(pack(virtual_peer));
  return it == by_virtual_.end() ? nullptr : &it->second;
}

Flow* FlowTable::open(Endpoint client, Endpoint remote, Clock::time_point now) {
  const PairKey pair{pack(client), pack(remote)};
  if (const auto old = by_pair_.find(pair); old != by_pair_.end()) {
    by_pair_.erase(old);  // the old flow stays reachable by its virtual peer until it expires
  }
  if (by_virtual_.size() >= kMaxFlows) return nullptr;
  Endpoint peer;
  do {
    peer = virtual_endpoint(next_);
    next_ = (next_ + 1) % kVirtualCount;
  } while (peer.port == 0 || by_virtual_.contains(pack(peer)));
  by_pair_.emplace(pair, pack(peer));
  Flow& flow = by_virtual_[pack(peer)];
  flow = Flow{client, remote, peer, false, false};
  opening_.emplace_back(now + kHandshakeLimit, pack(peer));
  return &flow;
}

void FlowTable::release(Flow& flow, Clock::time_point now) {
  if (flow.released) return;
  flow.released = true;
  released_.emplace_back(now + kLinger, pack(flow.virtual_peer));
}

void FlowTable::expire(Clock::time_point now) {
  while (!released_.empty() && released_.front().first <= now) {
    erase(released_.front().second);
    released_.pop_front();
  }
  while (!opening_.empty() && opening_.front().first <= now) {
    const auto it = by_virtual_.find(opening_.front().second);
    // A flow that was accepted lives until it is released. A released flow is erased by the
    // released_ queue instead.
    if (it != by_virtual_.end() && !it->second.accepted && !it->second.released) erase(it->first);
    opening_.pop_front();
  }
}

void FlowTable::erase(std::uint64_t virtual_key) {
  const auto it = by_virtual_.find(virtual_key);
  if (it == by_virtual_.end()) return;
  const auto pair = by_pair_.find({pack(it->second.client), pack(it->second.remote)});
  // open may already have pointed the pair at a newer flow, and that mapping must stay.
  if (pair != by_pair_.end() && pair->second == virtual_key) by_pair_.erase(pair);
  by_virtual_.erase(it);
}

}  // namespace veltrano::tun2socks
