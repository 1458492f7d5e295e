/*
 * Converts kill-switch transports to JSON and back. transportsJson writes each transport as an
 * object with its address, its port and the names of its protocols. transportsFromJson walks a
 * list, decoding each item through transportFromJson and protocolFromJson. It stops at the first
 * bad item and returns that item's error, never a partial list.
 */
#include "transport_json.h"

#include <string>

namespace veltrano::app {

using nlohmann::json;

json transportsJson(const std::vector<firewall::Transport>& transports) {
  json list = json::array();
  for (const auto& transport : transports) {
    json protocols = json::array();
    for (auto protocol : transport.protocols) protocols.push_back(firewall::protocolName(protocol));
    list.push_back({{"address", transport.address}, {"port", transport.port}, {"protocols", protocols}});
  }
  return list;
}

namespace {

// Names are matched against protocolName's output, so only tcp and udp decode. Any other value,
// string or not, fails with its JSON text, e.g. unknown transport protocol "icmp".
core::Result<firewall::Protocol> protocolFromJson(const json& name) {
  for (auto protocol : {firewall::Protocol::tcp, firewall::Protocol::udp}) {
    if (name == firewall::protocolName(protocol)) return protocol;
  }
  return core::failf("unknown transport protocol {}", name.dump());
}

core::Result<firewall::Transport> transportFromJson(const json& item) {
  if (!item.is_object()) return core::fail("a transport must be an object");
  auto address = item.find("address");
  auto port = item.find("port");
  auto protocols = item.find("protocols");
  if (address == item.end() || !address->is_string()) return core::fail("a transport's address must be a string");
  if (port == item.end() || !port->is_number_integer()) return core::fail("a transport's port must be an integer");
  if (protocols == item.end() || !protocols->is_array()) return core::fail("a transport's protocols must be a list");
  // The port starts at 0 and is set just below; extra keys in the object are ignored.
  firewall::Transport transport{address->get<std::string>(), 0, {}};
  auto number = port->get<int64_t>();
  // Out-of-range ports stay refusable by the kill switch's own check rather than wrapping here.
  transport.port = number < 0 || number > 65535 ? -1 : static_cast<int>(number);
  // An empty protocols list is accepted and yields a transport with no protocols.
  for (const auto& name : *protocols) {
    auto protocol = protocolFromJson(name);
    if (!protocol) return std::unexpected(protocol.error());
    transport.protocols.push_back(*protocol);
  }
  return transport;
}

}  // namespace

core::Result<std::vector<firewall::Transport>> transportsFromJson(const json& list) {
  if (!list.is_array()) return core::fail("transports must be a list");
  std::vector<firewall::Transport> transports;
  for (const auto& item : list) {
    auto transport = transportFromJson(item);
    if (!transport) return std::unexpected(transport.error());
    transports.push_back(std::move(*transport));
  }
  return transports;
}

}  // namespace veltrano::app
