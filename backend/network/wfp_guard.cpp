// Port 53 (UDP, TCP) and 853 (TCP) leave only through the tunnel device, to the tunnel's DNS
// servers when it has any; when the tunnel carries no IPv6, IPv6 is blocked on every interface but
// loopback, except neighbour discovery and DHCPv6, which keep the link itself working. The server's
// own address always passes. Within the sublayer the heaviest matching filter decides, so the
// permits outweigh the blocks. A blocked connect fails at once with an error, as a reject does.
// Only the connect layers see DNS (this machine's own queries); the receive-accept layers are
// needed only to hold back IPv6 that arrives.
#include "network/wfp_guard.h"

#include "network/routes.h"

namespace veltrano::network {

const platform::wfp::Sublayer kGuardSublayer{
    {0xc9e7e637, 0x5b94, 0x4ed2, {0x95, 0x99, 0xbc, 0xea, 0x34, 0x0a, 0x39, 0xd6}}, "Veltrano connected guard", 0xfffe};

namespace {

namespace wfp = platform::wfp;
using wfp::Field;
using wfp::kTCP;
using wfp::kUDP;
using wfp::matching;

struct Builder {
  std::vector<wfp::Filter>& out;
  wfp::Layer layer;
  const char* layerName;

  void add(wfp::Action action, const std::string& what, std::vector<wfp::Condition> conditions) {
    bool permit = action == wfp::Action::permit;
    out.push_back({fmt::format("Veltrano connected guard: {} {} ({})", permit ? "permit" : "block", what, layerName), layer,
                   permit ? wfp::kPermitWeight : wfp::kBlockWeight, action, std::move(conditions)});
  }

  void loopbackAndServer(const std::string& server, bool ipv6) {
    add(wfp::Action::permit, "loopback", {wfp::matchingLoopback()});
    if (server.empty() || isIPv6(server) != ipv6) return;
    add(wfp::Action::permit, "server " + server, {wfp::matchingAddress(server)});
  }

  // What keeps an IPv6 link working while all other IPv6 is blocked.
  void ipv6Block() {
    add(wfp::Action::permit, "neighbour discovery", wfp::neighbourDiscovery());
    add(wfp::Action::permit, "DHCPv6",
        {matching(Field::protocol, kUDP), matching(Field::localPort, 546), matching(Field::remotePort, 547)});
    add(wfp::Action::block, "IPv6", {});
  }
};

}  // namespace

std::vector<wfp::Filter> guardFilters(const GuardSpec& guard, std::optional<uint64_t> deviceLuid) {
  std::string server = canonicalAddress(guard.server);
  std::vector<std::string> v4, v6;
  for (const auto& s : guard.dnsServers) {
    auto a = canonicalAddress(s);
    if (!a.empty()) (isIPv6(a) ? v6 : v4).push_back(a);
  }
  std::vector<wfp::Filter> out;
  for (bool ipv6 : {false, true}) {
    Builder leaving{out, ipv6 ? wfp::Layer::connectV6 : wfp::Layer::connectV4, ipv6 ? "outbound IPv6" : "outbound IPv4"};
    leaving.loopbackAndServer(server, ipv6);
    const auto& servers = ipv6 ? v6 : v4;
    // Servers of the other family only: DNS of this family passes nowhere.
    bool dnsPasses = deviceLuid && (servers.size() > 0 || (v4.empty() && v6.empty()));
    if (dnsPasses) {
      for (uint64_t protocol : {kUDP, kTCP}) {
        std::vector<wfp::Condition> c{matching(Field::localInterface, *deviceLuid), matching(Field::protocol, protocol),
                                      matching(Field::remotePort, 53)};
        if (protocol == kTCP) c.push_back(matching(Field::remotePort, 853));
        for (const auto& s : servers) c.push_back(wfp::matchingAddress(s));
        const char* what = protocol == kTCP ? "DNS over TCP and TLS through the tunnel" : "DNS through the tunnel";
        leaving.add(wfp::Action::permit, what, std::move(c));
      }
    }
    leaving.add(wfp::Action::block, "DNS", {matching(Field::protocol, kUDP), matching(Field::remotePort, 53)});
    leaving.add(wfp::Action::block, "DNS over TCP and TLS",
                {matching(Field::protocol, kTCP), matching(Field::remotePort, 53), matching(Field::remotePort, 853)});
    if (ipv6 && guard.rejectIPv6) leaving.ipv6Block();
  }
  if (guard.rejectIPv6) {
    Builder arriving{out, wfp::Layer::receiveAcceptV6, "inbound IPv6"};
    arriving.loopbackAndServer(server, true);
    arriving.ipv6Block();
  }
  return out;
}

}  // namespace veltrano::network
