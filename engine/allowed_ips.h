// Longest-prefix table from IP prefixes to peers: chooses the peer a packet is sent to and checks
// the source of a packet a peer sent. A binary trie per address family.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "engine/ip_prefix.h"

namespace veltrano::engine {

template <class Value>  // a pointer-like handle, compared by identity
class AllowedIps {
 public:
  void insert(const IpPrefix& prefix, Value value) {
    Node* node = &root(prefix.address.v6);
    for (unsigned i = 0; i < prefix.bits; ++i) {
      auto& child = node->children[bit(prefix.address, i)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->value = std::move(value);
  }

  Value lookup(const IpAddress& address) const {
    const Node* node = &root(address.v6);
    Value best = node->value;
    for (unsigned i = 0; i < address.size() * 8; ++i) {
      node = node->children[bit(address, i)].get();
      if (node == nullptr) break;
      if (node->value) best = node->value;
    }
    return best;
  }

  void remove_value(const Value& value) {
    prune(v4_, value);
    prune(v6_, value);
  }

  std::vector<IpPrefix> prefixes_of(const Value& value) const {
    std::vector<IpPrefix> out;
    IpPrefix path;
    collect(v4_, value, path, out);
    path.address.v6 = true;
    collect(v6_, value, path, out);
    return out;
  }

  void clear() {
    v4_ = Node{};
    v6_ = Node{};
  }

 private:
  struct Node {
    Value value{};
    std::array<std::unique_ptr<Node>, 2> children;
  };

  Node& root(bool v6) { return v6 ? v6_ : v4_; }
  const Node& root(bool v6) const { return v6 ? v6_ : v4_; }

  static unsigned bit(const IpAddress& address, unsigned i) { return (address.bytes[i / 8] >> (7 - i % 8)) & 1u; }

  // Removes the value everywhere; returns whether the node is now empty.
  static bool prune(Node& node, const Value& value) {
    if (node.value == value) node.value = Value{};
    bool empty = !node.value;
    for (auto& child : node.children) {
      if (child && prune(*child, value)) child.reset();
      empty = empty && !child;
    }
    return empty;
  }

  static void collect(const Node& node, const Value& value, IpPrefix& path, std::vector<IpPrefix>& out) {
    if (node.value && node.value == value) out.push_back(path);
    for (unsigned b = 0; b < 2; ++b) {
      if (!node.children[b]) continue;
      const unsigned i = path.bits;
      if (b) path.address.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
      ++path.bits;
      collect(*node.children[b], value, path, out);
      --path.bits;
      path.address.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
    }
  }

  Node v4_;
  Node v6_;
};

}  // namespace veltrano::engine
