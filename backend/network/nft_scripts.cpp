// Why the guard looks the way it does:
// - Routes alone cannot keep DNS in the tunnel: a resolver on the local network is reached through
//   a connected route more specific than the tunnel's default halves. So port 53 (UDP, TCP) and
//   853 (DNS over TLS) leave only through the tunnel device, and only to the tunnel's servers
//   when it has any; elsewhere they are rejected, which also stops applications that bring their
//   own resolver.
// - An IPv6 packet the tunnel cannot carry would otherwise leave through the physical link, or be
//   dropped silently in the tunnel (the WireGuard engine has no peer for it): a reject makes it
//   fail at once, TCP with a reset, the rest with "administratively prohibited". Neighbour
//   discovery and DHCPv6 keep the link itself working.
// - The server's own address always passes, whatever its port: it carries the tunnel.
// - The forward hook gets the same rules, so a VM or container routed through this machine
//   leaks no more than the machine itself. Policies are accept: the guard only rejects; blocking
//   everything is the kill switch's work.
#include "network/nft_scripts.h"

#include <algorithm>

#include <fmt/format.h>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace veltrano::network {

namespace {

constexpr size_t kInterfaceNameLimit = 16;  // IFNAMSIZ, the terminating zero included

std::string addressSet(const std::vector<std::string>& addresses) {
  return "{ " + fmt::format("{}", fmt::join(addresses, ", ")) + " }";
}

constexpr const char* kNeighbourDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept";

std::string ipv6RejectRules() {
  return fmt::format(
      "\t\t{}\n"
      "\t\tudp sport {{ 546, 547 }} udp dport {{ 546, 547 }} meta nfproto ipv6 accept\n"
      "\t\tmeta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
      "\t\tmeta nfproto ipv6 reject with icmpv6 type admin-prohibited\n",
      kNeighbourDiscovery);
}

// The rules of traffic leaving, sent by it (output) or through it (forward).
std::string leavingRules(const GuardSpec& guard, const std::string& device, const std::string& server) {
  std::string r = "\t\toifname \"lo\" accept\n";
  if (!server.empty()) r += fmt::format("\t\t{} daddr {} accept\n", server.find(':') == std::string::npos ? "ip" : "ip6", server);
  if (!device.empty()) {
    std::vector<std::string> v4, v6;
    for (const auto& s : guard.dnsServers) {
      auto a = canonicalAddress(s);
      if (!a.empty()) (a.find(':') == std::string::npos ? v4 : v6).push_back(a);
    }
    std::vector<std::string> targets;
    if (!v4.empty()) targets.push_back("ip daddr " + addressSet(v4) + " ");
    if (!v6.empty()) targets.push_back("ip6 daddr " + addressSet(v6) + " ");
    if (targets.empty()) targets.push_back("");
    for (const auto& t : targets) {
      r += fmt::format("\t\toifname \"{}\" {}udp dport 53 accept\n", device, t);
      r += fmt::format("\t\toifname \"{}\" {}tcp dport {{ 53, 853 }} accept\n", device, t);
    }
  }
  r += "\t\tudp dport 53 reject\n";
  r += "\t\ttcp dport { 53, 853 } reject with tcp reset\n";
  if (guard.rejectIPv6) r += ipv6RejectRules();
  return r;
}

std::string arrivingRules(const GuardSpec& guard, const std::string& server) {
  std::string r = "\t\tiifname \"lo\" accept\n";
  if (!guard.rejectIPv6) return r;
  if (server.find(':') != std::string::npos) r += fmt::format("\t\tip6 saddr {} accept\n", server);
  return r + ipv6RejectRules();
}

std::string chain(const std::string& name, const std::string& rules) {
  return fmt::format("\tchain {0} {{\n\t\ttype filter hook {0} priority filter; policy accept;\n{1}\t}}\n", name, rules);
}

}  // namespace

bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= kInterfaceNameLimit || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != '"' && c != '\\';
  });
}

std::string canonicalAddress(const std::string& text) {
  for (int family : {AF_INET, AF_INET6}) {
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, canonical, sizeof canonical)) {
      return canonical;
    }
  }
  return "";
}

std::string tableRemoveScript(const std::string& table) { return fmt::format("table {0}\ndelete table {0}\n", table); }

std::string guardScript(const GuardSpec& guard) {
  // Only checked names and addresses reach the script; one that is not is left out.
  std::string device = validInterfaceName(guard.device) ? guard.device : "";
  std::string server = canonicalAddress(guard.server);
  std::string leaving = leavingRules(guard, device, server);
  return fmt::format("{}table {} {{\n{}{}{}}}\n", tableRemoveScript(kGuardTable), kGuardTable,
                     chain("input", arrivingRules(guard, server)), chain("output", leaving), chain("forward", leaving));
}

std::string mssClampScript(const std::string& device) {
  std::string rule = fmt::format("\t\toifname \"{}\" tcp flags syn tcp option maxseg size set rt mtu\n", device);
  auto clampChain = [&](const char* hook) {
    return fmt::format("\tchain {0} {{\n\t\ttype filter hook {0} priority mangle; policy accept;\n{1}\t}}\n", hook, rule);
  };
  return fmt::format("{}table {} {{\n{}{}}}\n", tableRemoveScript(kTuningTable), kTuningTable, clampChain("output"),
                     clampChain("forward"));
}

}  // namespace veltrano::network
