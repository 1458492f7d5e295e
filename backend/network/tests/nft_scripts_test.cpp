/*
 * Pins the scripts given to nft: the guard that keeps DNS inside the tunnel and rejects IPv6 when
 * asked, the MSS clamp, and table removal, plus the check on interface names. Each script first
 * declares its table and then deletes it, so the delete cannot fail on a missing table, and one
 * nft run replaces any earlier table. Ports 53 and 853 are DNS and DNS over TLS; 546 and 547 are
 * DHCPv6, and the neighbor discovery types keep the link working while other IPv6 is rejected.
 */
#include "network/nft_scripts.h"

#include <gtest/gtest.h>

namespace veltrano::network {
namespace {

TEST(NftScripts, GuardForAnIPv4TunnelWithDNS) {
  // GuardSpec fields by position: device, server, DNS servers, and whether IPv6 is rejected (the
  // first case below sets it false for a tunnel that carries IPv6).
  EXPECT_EQ(guardScript({"veltrano", "198.51.100.9", {"10.64.0.1"}, true}),
            "table inet veltrano_guard\n"
            "delete table inet veltrano_guard\n"
            "table inet veltrano_guard {\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "\t\tudp sport { 546, 547 } udp dport { 546, 547 } meta nfproto ipv6 accept\n"
            "\t\tmeta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
            "\t\tmeta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
            "\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tip daddr 198.51.100.9 accept\n"
            "\t\toifname \"veltrano\" ip daddr { 10.64.0.1 } udp dport 53 accept\n"
            "\t\toifname \"veltrano\" ip daddr { 10.64.0.1 } tcp dport { 53, 853 } accept\n"
            "\t\tudp dport 53 reject\n"
            "\t\ttcp dport { 53, 853 } reject with tcp reset\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "\t\tudp sport { 546, 547 } udp dport { 546, 547 } meta nfproto ipv6 accept\n"
            "\t\tmeta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
            "\t\tmeta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tip daddr 198.51.100.9 accept\n"
            "\t\toifname \"veltrano\" ip daddr { 10.64.0.1 } udp dport 53 accept\n"
            "\t\toifname \"veltrano\" ip daddr { 10.64.0.1 } tcp dport { 53, 853 } accept\n"
            "\t\tudp dport 53 reject\n"
            "\t\ttcp dport { 53, 853 } reject with tcp reset\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "\t\tudp sport { 546, 547 } udp dport { 546, 547 } meta nfproto ipv6 accept\n"
            "\t\tmeta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
            "\t\tmeta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
            "\t}\n"
            "}\n");
}

// A substring test, so a line listed as absent also excludes any longer line that contains it.
bool has(const std::string& script, const std::string& line) { return script.find(line) != std::string::npos; }

TEST(NftScripts, GuardCases) {
  const std::string ipv6Reject = "meta nfproto ipv6 reject with icmpv6 type admin-prohibited";
  struct Case {
    const char* name;
    GuardSpec guard;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The IPv6 server is written as 2001:db8:0:0::9 and expected as 2001:db8::9, so addresses are
  // printed in canonical form. DNS servers are grouped into one set per family, and an empty list
  // drops the daddr set. Texts that do not parse as addresses leave no trace, so the injected
  // statements never reach nft.
  const Case cases[] = {
      {"the tunnel carries IPv6 itself: no IPv6 reject",
       {"veltrano", "198.51.100.9", {"10.64.0.1"}, false},
       {"udp dport 53 reject"},
       {ipv6Reject, "icmpv6 type"}},
      {"IPv6 server: its transport passes both ways before the reject",
       {"veltrano", "2001:db8:0:0::9", {"10.64.0.1"}, true},
       {"ip6 saddr 2001:db8::9 accept\n", "ip6 daddr 2001:db8::9 accept\n", ipv6Reject},
       {"ip daddr 2001"}},
      {"DNS servers of both families",
       {"tun1", "198.51.100.9", {"10.64.0.1", "fd00::53", "10.64.0.2"}, true},
       {"oifname \"tun1\" ip daddr { 10.64.0.1, 10.64.0.2 } udp dport 53 accept",
        "oifname \"tun1\" ip6 daddr { fd00::53 } tcp dport { 53, 853 } accept"},
       {}},
      {"no DNS servers: any resolver, but only through the tunnel",
       {"tun1", "198.51.100.9", {}, true},
       {"oifname \"tun1\" udp dport 53 accept", "oifname \"tun1\" tcp dport { 53, 853 } accept", "udp dport 53 reject"},
       {"daddr {"}},
      {"texts that are no addresses never reach the script",
       {"tun1", "server.example; flush ruleset", {"1.1.1.1; flush ruleset"}, true},
       {"oifname \"tun1\" udp dport 53 accept"},
       {"flush", "example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = guardScript(c.guard);
    for (const auto& line : c.present) EXPECT_TRUE(has(script, line)) << line << "\n" << script;
    for (const auto& line : c.absent) EXPECT_FALSE(has(script, line)) << line << "\n" << script;
  }
}

TEST(NftScripts, MssClampIsOneTransaction) {
  // On SYN packets leaving through the tunnel, whether made locally (output) or forwarded, the TCP
  // MSS option is set from the route's MTU at mangle priority.
  EXPECT_EQ(mssClampScript("veltrano"),
            "table inet veltrano_tunnel\n"
            "delete table inet veltrano_tunnel\n"
            "table inet veltrano_tunnel {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority mangle; policy accept;\n"
            "\t\toifname \"veltrano\" tcp flags syn tcp option maxseg size set rt mtu\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority mangle; policy accept;\n"
            "\t\toifname \"veltrano\" tcp flags syn tcp option maxseg size set rt mtu\n"
            "\t}\n"
            "}\n");
  // Removal alone is the same declare-then-delete pair with no new table.
  EXPECT_EQ(tableRemoveScript(kGuardTable), "table inet veltrano_guard\ndelete table inet veltrano_guard\n");
}

TEST(NftScripts, InterfaceNames) {
  // Letters, digits, dash and dot pass. Empty, "." and "..", quotes, spaces and slashes fail, and
  // so does a 16-character name, which is beyond the kernel's 15-character limit.
  for (const char* good : {"veltrano", "wg0", "tun-1.a"}) EXPECT_TRUE(validInterfaceName(good)) << good;
  for (const char* bad : {"", ".", "..", "a\"b", "a b", "a/b", "sixteen-chars-xx"}) EXPECT_FALSE(validInterfaceName(bad)) << bad;
}

}  // namespace
}  // namespace veltrano::network
